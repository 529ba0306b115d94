// The question asked before the window closes while a session is open: closing ends the session
// this computer views, and the one a viewer has with this computer (sharing stops with the program).
import type { HostSession } from "../bridge/types";
import { cleanText, formatDeviceId } from "../text/format";

// The shell's reasons: "viewer_session", "host_session" or "viewer_and_host_session".
export type CloseReason = string;

export function closeQuestionText(reason: CloseReason, hostSession: HostSession | null): string {
  const viewing = reason !== "host_session";
  const hosting = reason === "host_session" || reason === "viewer_and_host_session";
  if (!hosting) return "Açık bir uzak bağlantınız var. Uygulamayı kapatırsanız bağlantı sona erer.";
  const name = cleanText(hostSession?.viewer_name ?? "", 40);
  const number = hostSession ? formatDeviceId(hostSession.device_id) : "";
  const who = name && number ? `${name} (${number})` : name || number || "Bir kişi";
  if (!viewing) return `${who} şu anda bu bilgisayara bağlı. Uygulamayı kapatırsanız bağlantısı kesilir ve ekran paylaşımı kapanır.`;
  return `Açık bir uzak bağlantınız var ve ${who} şu anda bu bilgisayara bağlı. Uygulamayı kapatırsanız iki bağlantı da sona erer ve ekran paylaşımı kapanır.`;
}

// The window closes without asking when it is asked to close again within 5 s of the question
// (the native side's rule: a second Alt+F4 means it): the question says so, so that it is no
// surprise.
export const CLOSE_AGAIN_NOTE = "Pencereyi 5 saniye içinde yeniden kapatırsanız uygulama sormadan kapanır.";
