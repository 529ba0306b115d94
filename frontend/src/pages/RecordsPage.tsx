import { useFrame } from "../app/FrameContext";
import { RecordsPage as Records } from "../records/RecordsPage";

// The records page with the audit fields of the application status.
export function RecordsPage() {
  const { appStatus } = useFrame();
  return (
    <Records
      volatile={appStatus?.audit_volatile === true}
      writeFailures={typeof appStatus?.audit_write_failures === "number" ? appStatus.audit_write_failures : 0}
      failing={appStatus?.audit_failing === true}
    />
  );
}
