// The instants (wall clock, Date.now()) of the steps between a connect and its first picture on the
// canvas, kept on the window as `__rynFirstPicture` for measuring tools: the connect command sent,
// its answer (the host admitted the viewer), the first poll reply holding a frame, the decoder
// configured, the first picture out of the decoder, the first picture painted. Each step keeps its
// first instant until the next connect starts a new record.
export type FirstPictureStep = "sent" | "admitted" | "polled" | "configured" | "decoded" | "painted";

type Steps = Partial<Record<FirstPictureStep, number>>;

function holder(): { __rynFirstPicture?: Steps } {
  return globalThis as unknown as { __rynFirstPicture?: Steps };
}

export function startFirstPictureSteps(): void {
  holder().__rynFirstPicture = { sent: Date.now() };
}

export function markFirstPictureStep(step: FirstPictureStep): void {
  const steps = (holder().__rynFirstPicture ??= {});
  if (steps[step] === undefined) steps[step] = Date.now();
}
