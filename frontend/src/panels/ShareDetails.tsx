import { Card, SectionHeading } from "../components";

export function ShareDetails() {
  return (
    <Card className="share-details">
      <SectionHeading>Paylaşım ayrıntıları</SectionHeading>
    </Card>
  );
}
