import { commands } from "../bridge/ipc";
import { useFrame } from "../app/FrameContext";
import { KnownHostsList as List } from "../knownHosts/KnownHostsList";

// The known hosts beside the share details on the Bağlantı page.
export function KnownHostsList() {
  const f = useFrame();
  return (
    <List
      hosts={f.knownHosts}
      busy={f.connectFlow.phase.kind !== "idle"}
      onConnect={(target) => f.connectFlow.connect(target, null, null)}
      onRemove={async (fp) => {
        const rows = await commands.knownHostRemove(fp);
        f.setKnownHosts(rows);
      }}
    />
  );
}
