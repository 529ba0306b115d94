// The page's one way to the native side: one method per command, every failure turned into an
// IpcError, and event subscriptions.
import { chooseTransport, type Transport, type Unlisten } from "./transport";
import type {
  AppStatus,
  AuditRow,
  CommandErrorRecord,
  CursorState,
  DeviceInfo,
  EventName,
  EventPayloads,
  FileListing,
  HostState,
  InputEvent,
  InternetState,
  KnownHostView,
  SettingsSetReply,
  SettingsView,
  UpdateStateView,
  ViewerSessionInfo,
  ViewerStatus,
} from "./types";

export class IpcError extends Error {
  readonly kind: string;
  readonly detail: CommandErrorRecord;

  constructor(detail: CommandErrorRecord) {
    super(detail.message);
    this.name = "IpcError";
    this.kind = detail.kind;
    this.detail = detail;
  }
}

export function normalizeError(value: unknown): IpcError {
  if (value instanceof IpcError) return value;
  if (value !== null && typeof value === "object" && "message" in value) {
    const members = { ...(value as Record<string, unknown>) };
    const kind = typeof members.kind === "string" ? members.kind : "internal";
    const message = String(members.message);
    return new IpcError({ ...members, kind, message });
  }
  return new IpcError({ kind: "internal", message: String(value) });
}

let transport: Transport | null = null;

function current(): Transport {
  if (!transport) transport = chooseTransport(window);
  return transport;
}

// Tests and the start-up code may put a transport in place before the first call.
export function setTransport(t: Transport | null): void {
  transport = t;
}

async function call<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await current().invoke(name, args)) as T;
  } catch (e) {
    throw normalizeError(e);
  }
}

// The video reply in whatever form the transport carried it: raw bytes, or (through the window's
// script bridge) an array of numbers.
export function asBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  return new Uint8Array(0);
}

export const commands = {
  deviceInfo: () => call<DeviceInfo>("device_info"),
  appStatus: () => call<AppStatus>("app_status"),
  appExit: () => call<null>("app_exit"),
  supportInfo: () => call<Record<string, unknown>>("support_info"),
  localAddresses: () => call<{ ip: string; name: string }[]>("local_addresses"),
  monitors: () => call<unknown[]>("monitors"),
  settingsGet: () => call<SettingsView>("settings_get"),
  settingsSet: (payload: unknown, newPin: string | null) =>
    call<SettingsSetReply>("settings_set", { payload, newPin }),
  deviceRuleSet: (fingerprintHex: string, list: string, label: string | null = null) =>
    call<SettingsView>("device_rule_set", { fingerprintHex, list, label }),
  hostStart: (port?: number | null) => call<HostState>("host_start", { port: port === undefined ? null : port }),
  hostStop: () => call<HostState>("host_stop"),
  hostStatus: () => call<HostState>("host_status"),
  internetStatus: () => call<InternetState>("internet_status"),
  hostDisconnectSession: (sessionId: number | null = null) =>
    call<boolean>("host_disconnect_session", { sessionId }),
  consentRespond: (requestId: number, approve: boolean) =>
    call<boolean>("consent_respond", { requestId, approve }),
  viewerConnect: (target: string, pinCode: string | null, acceptFingerprint: string | null = null) =>
    call<ViewerSessionInfo>("viewer_connect", { target, pinCode, acceptFingerprint }),
  viewerCancelConnect: () => call<boolean>("viewer_cancel_connect"),
  viewerStatus: () => call<ViewerStatus>("viewer_status"),
  viewerDisconnect: () => call<boolean>("viewer_disconnect"),
  viewerCursorState: (sessionId: number) => call<CursorState | null>("viewer_cursor_state", { sessionId }),
  // Not wrapped: the poll loop handles its own failures.
  pollVideo: async (): Promise<Uint8Array> => asBytes(await current().invoke("viewer_poll_video", {})),
  requestKeyframe: () => call<null>("viewer_request_keyframe"),
  sendInputBatch: (events: InputEvent[]) => call<null>("send_input_batch", { events }),
  knownHosts: () => call<KnownHostView[]>("known_hosts"),
  knownHostRemove: (fingerprintHex: string) => call<KnownHostView[]>("known_host_remove", { fingerprintHex }),
  ftList: (path?: string | null) => call<FileListing>("ft_list", { path: path === undefined ? null : path }),
  ftDownload: (path: string) => call<number>("ft_download", { path }),
  ftUpload: (localPath: string) => call<number>("ft_upload", { localPath }),
  ftCancel: (id: number) => call<null>("ft_cancel", { id }),
  auditTail: (n: number = 50) => call<AuditRow[]>("audit_tail", { n }),
  updateState: () => call<UpdateStateView>("update_state"),
  updateCheck: (download: boolean = true) => call<Record<string, unknown>>("update_check", { download }),
  updateInstall: (force: boolean = false) => call<Record<string, unknown>>("update_install", { force }),
  updateNotes: () => call<Record<string, unknown> | null>("update_notes"),
};

export type Commands = typeof commands;

// Unwrapped invocation for the one command without a method (the file picker).
export function invokeRaw(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return current().invoke(name, args);
}

export function listen<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): Promise<Unlisten> {
  return current().listen(event, handler as (payload: unknown) => void);
}

// Keeps the subscriptions of one component and ends each once it has settled.
export class Subscriptions {
  private pending: Promise<Unlisten>[] = [];

  add<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): void {
    this.pending.push(listen(event, handler));
  }

  close(): void {
    for (const p of this.pending) {
      p.then(
        (stop) => stop(),
        () => {},
      );
    }
    this.pending = [];
  }
}
