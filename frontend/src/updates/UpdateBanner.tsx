import { useFrame } from "../frame/FrameContext";
import { UpdateScreens } from "./UpdateScreens";

// The update banner and its dialogs, above the page or the remote view.
export function UpdateBanner() {
  const f = useFrame();
  const sessionShown = Boolean(f.connectFlow.session) || (f.hostState?.running === true && f.hostState.session !== null);
  return <UpdateScreens state={f.updateState as never} onState={f.setUpdateState as never} sessionShown={sessionShown} notify={f.notify} />;
}
