// The records the native side sends, as the page reads them.

export interface CommandErrorRecord {
  kind: string;
  message: string;
  technical?: string;
  deviceId?: string;
  fingerprint?: string;
  fingerprintDisplay?: string;
  addr?: string;
  viaInternet?: boolean;
  knownFingerprint?: string;
  knownFingerprintDisplay?: string;
  knownDeviceId?: string;
  knownHostName?: string;
  // A stored host of another key has the same device number.
  deviceIdSharedWithKnownHost?: boolean;
  [key: string]: unknown;
}

export interface DeviceInfo {
  device_id: string;
  fingerprint_display: string;
  fingerprint_hex: string;
  host_name: string;
  viewer_name: string;
  pin_enabled: boolean;
  version: string;
}

export interface HostAddress {
  ip: string;
  name: string;
}

export interface HostSession {
  session_id: number;
  device_id: string;
  fingerprint_display: string;
  fingerprint_hex: string;
  addr: string;
  viewer_name: string | null;
  started_at: number;
  via_relay: boolean;
}

export interface ConsentRequest {
  request_id: number;
  device_id: string;
  fingerprint_display: string;
  fingerprint_hex: string;
  addr: string;
  viewer_name: string | null;
  known: boolean;
  via_relay: boolean;
  file_sharing: boolean;
  timeout_secs: number;
}

export interface CaptureNotice {
  state: "idle" | "capturing" | "no_signal" | "failed" | "stopped" | string;
  kind: string | null;
  message: string | null;
}

export interface InputNotice {
  code: string;
  message: string;
}

export interface InternetState {
  state: "off" | "connecting" | "registered" | "offline" | string;
  reason: string | null;
  message: string;
  public_addr: string | null;
  available: boolean;
}

export interface HostState {
  running: boolean;
  starting: boolean;
  addr: string | null;
  port: number | null;
  addresses: HostAddress[];
  pin_enabled: boolean;
  file_sharing: boolean;
  share_dir: string | null;
  session: HostSession | null;
  pending_consent: ConsentRequest | null;
  capture: CaptureNotice | null;
  input_notice: InputNotice | null;
  internet: InternetState;
  notice: string | null;
}

export interface VideoInfo {
  session_id: number;
  width: number;
  height: number;
  fps: number;
}

export interface ViewerSessionInfo {
  session_id: number;
  host_name: string;
  host_device_id: string;
  host_fingerprint_display: string;
  host_fingerprint_hex: string;
  addr: string;
  route: "direct" | "local" | "relay" | string;
  via_internet: boolean;
  remote_cursor: boolean;
  video: VideoInfo | null;
}

export interface ViewerStatus {
  connecting: boolean;
  session: ViewerSessionInfo | null;
}

export interface CursorShape {
  session_id: number;
  id: number;
  width: number;
  height: number;
  hot_x: number;
  hot_y: number;
  scale: number;
  rgba: string;
}

export interface CursorPosition {
  session_id: number;
  x: number;
  y: number;
  visible: boolean;
  shape: number;
}

export interface CursorState {
  shapes: CursorShape[];
  pos: CursorPosition | null;
}

export interface KnownHostView {
  device_id: string | null;
  fingerprint_hex: string;
  fingerprint_display: string;
  last_addr: string;
  host_name: string | null;
}

export interface AppNotice {
  kind: string;
  message: string;
}

// The application status; the frame reads the members below and hands the whole record on.
export interface AppStatus {
  version?: string;
  notices?: AppNotice[];
  audit_volatile?: boolean;
  audit_failing?: boolean;
  audit_write_failures?: number;
  [key: string]: unknown;
}

// The settings as the native side shows them; the settings page owns their meaning.
export type SettingsView = Record<string, unknown>;

export interface SettingsSetReply {
  settings: SettingsView;
  host_restarted: boolean;
  warning: string | null;
}

export type UpdateStateView = Record<string, unknown>;

export interface AuditRow {
  id: number;
  zaman: number;
  tip: string;
  yon: string;
  karsi: string | null;
  parmak_izi: string | null;
  detay: string | null;
}

export interface FileListing {
  path: string;
  entries: unknown[];
  truncated: boolean;
  hidden?: number;
}

export type InputEvent =
  | { MouseMove: { x: number; y: number } }
  | { MouseButton: { button: number; down: boolean } }
  | { Wheel: { dx: number; dy: number } }
  | { Key: { code: string; down: boolean } };

export interface ConnectProgress {
  step: string;
  message: string;
}

export interface ViewerStateEvent {
  state: "connected" | "closed" | string;
  session_id: number;
  reason: string | null;
}

export interface InputStatus {
  session_id: number;
  ok: boolean;
  message: string | null;
}

export interface VideoStop {
  session_id: number;
}

export interface HostEventPayload {
  tip: string;
  message: string;
  karsi?: string | null;
}

export interface ConsentClosed {
  request_id: number;
  outcome: "approved" | "denied" | "timeout" | "viewer_left" | "host_stopped" | string;
}

export interface AuditState {
  failing: boolean;
  write_failures: number;
  message?: string;
}

export interface FileEvent {
  tip: string;
  id: number;
  up: boolean;
  bytes: number;
  total: number;
  name: string;
  ok: boolean;
  msg: string | null;
}

// Files dropped onto the program's window: their local paths and where the drop landed, in device
// pixels of the view.
export interface DragDrop {
  paths: string[];
  x: number;
  y: number;
}

export type VideoStats = Record<string, unknown>;

export interface EventPayloads {
  "ryn://host-state": HostState;
  "ryn://internet-state": InternetState;
  "ryn://consent-request": ConsentRequest;
  "ryn://consent-closed": ConsentClosed;
  "ryn://host-event": HostEventPayload;
  "ryn://audit-state": AuditState;
  "ryn://viewer-state": ViewerStateEvent;
  "ryn://connect-progress": ConnectProgress;
  "ryn://video-info": VideoInfo;
  "ryn://video-stop": VideoStop;
  "ryn://input-status": InputStatus;
  "ryn://video-stats": VideoStats;
  "ryn://cursor-shape": CursorShape;
  "ryn://cursor": CursorPosition;
  "ryn://file-event": FileEvent;
  "ryn://drag-drop": DragDrop;
  "ryn://settings-changed": SettingsView;
  "ryn://close-requested": { reason?: string } | null;
  "ryn://update-state": UpdateStateView;
}

export type EventName = keyof EventPayloads;
