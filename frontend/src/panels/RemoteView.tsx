import type { VideoInfo, ViewerSessionInfo } from "../bridge/types";
import { Button } from "../components";

export interface RemoteViewProps {
  session: ViewerSessionInfo;
  video: VideoInfo | null;
  stopped: boolean;
  stopSeq: number;
  inputNotice: string | null;
  onDisconnect: () => void;
}

export function RemoteView({ session, onDisconnect }: RemoteViewProps) {
  return (
    <div className="remote-view">
      <div className="remote-toolbar">
        <span>{session.host_name}</span>
        <Button variant="danger" size="sm" onClick={onDisconnect}>
          Bağlantıyı kes
        </Button>
      </div>
      <div className="remote-stage" />
    </div>
  );
}
