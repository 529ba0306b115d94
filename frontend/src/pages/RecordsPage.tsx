import { PageHeader } from "../components";

// Slot for the records page (the audit rows and their filters).
export function RecordsPage() {
  return (
    <div className="page page-records">
      <PageHeader title="Kayıtlar" />
    </div>
  );
}
