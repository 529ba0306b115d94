// A wait on the page's own timer, for the pipeline's and the input sender's pauses.
export const sleep = (ms: number) => new Promise<void>((r) => window.setTimeout(r, ms));
