// A picture as the browser's video decoder hands it out: what the pipeline measures and the
// painter draws. Kept apart from both so that neither has to import the other for it.
export interface DecodedPicture {
  displayWidth: number;
  displayHeight: number;
  timestamp: number;
  close(): void;
}
