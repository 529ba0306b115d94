import { useFrame } from "../app/FrameContext";
import { LargeNumber } from "../components";
import { formatDeviceId } from "../text/format";

export function HostCard() {
  const { device } = useFrame();
  return (
    <div className="host-card">
      <h2>Bu bilgisayar</h2>
      <LargeNumber value={formatDeviceId(device?.device_id)} />
    </div>
  );
}
