import { Card, SectionHeading } from "../components";

// Slot for the list of known hosts beside the share details on the Bağlantı page.
export function KnownHostsList() {
  return (
    <Card className="known-hosts">
      <SectionHeading>Kayıtlı bilgisayarlar</SectionHeading>
    </Card>
  );
}
