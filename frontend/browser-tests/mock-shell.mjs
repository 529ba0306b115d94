// A scripted stand-in for the native side, speaking the test shell's protocol on 127.0.0.1: the
// built page, commands as POST /invoke/<name> with the token header, events as server-sent
// events. Tests give it handlers per command and push events; every call is recorded.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { randomBytes } from "node:crypto";
import { fileURLToPath } from "node:url";

// RYN_FRONTEND_DIST serves another build of the page (an earlier one, to compare screenshots).
const dist = process.env.RYN_FRONTEND_DIST || fileURLToPath(new URL("../dist/", import.meta.url));
const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };

export const defaults = () => ({
  device_info: () => ({
    device_id: "123456789",
    fingerprint_display: "AAAAAAAA BBBBBBBB CCCCCCCC DDDDDDDD",
    fingerprint_hex: "a".repeat(64),
    host_name: "masa",
    viewer_name: "masa",
    pin_enabled: false,
    version: "1.4.0",
  }),
  settings_get: () => ({}),
  known_hosts: () => [],
  app_status: () => ({ version: "1.4.0", notices: [], audit_volatile: false, audit_failing: false, audit_write_failures: 0 }),
  host_status: () => hostState(),
  viewer_status: () => ({ connecting: false, session: null }),
  internet_status: () => internetOff(),
  update_state: () => ({}),
  update_notes: () => null,
});

export const internetOff = () => ({ state: "off", reason: "host_stopped", message: "Paylaşım kapalı.", public_addr: null, available: true });

export const hostState = (over = {}) => ({
  running: false,
  starting: false,
  addr: null,
  port: null,
  addresses: [],
  pin_enabled: false,
  file_sharing: false,
  share_dir: null,
  session: null,
  pending_consent: null,
  capture: null,
  input_notice: null,
  internet: internetOff(),
  notice: null,
  ...over,
});

// A viewer session with a host met on the local network, as viewer_status names it; `over`
// replaces any of its fields (each test file has its own session number).
export const viewerSession = (over = {}) => ({
  session_id: 1,
  host_name: "ofis",
  host_device_id: "987654321",
  host_fingerprint_display: "11111111 22222222 33333333 44444444",
  host_fingerprint_hex: "b".repeat(64),
  addr: "127.0.0.1:47624",
  route: "local",
  via_internet: false,
  remote_cursor: false,
  video: null,
  ...over,
});

// A shell whose viewer is in `session` (the remote view opens at once). Its video poll answers
// with what `frame()` gives, when it gives anything; else it waits 60 ms and answers with no data,
// as the native poll does when no frame has come. Key-frame requests and input batches are taken.
// `overrides` replace any handler.
export function startViewerShell(session, { frame = () => null, ...overrides } = {}) {
  return startMockShell({
    viewer_status: () => ({ connecting: false, session }),
    viewer_poll_video: async () => {
      const bytes = frame();
      if (bytes) return bytes;
      await new Promise((r) => setTimeout(r, 60));
      return new Uint8Array(0);
    },
    viewer_request_keyframe: () => null,
    send_input_batch: () => null,
    ...overrides,
  });
}

// A rejection: the body is sent as the JSON rejection value.
export class Reject {
  constructor(value) {
    this.value = value;
  }
}

export async function startMockShell(overrides = {}) {
  const token = randomBytes(16).toString("hex");
  const handlers = { ...defaults(), ...overrides };
  const calls = [];
  const clients = new Set();
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "POST" && url.pathname.startsWith("/invoke/")) {
      if (req.headers["x-ryn-token"] !== token) {
        res.writeHead(403).end();
        return;
      }
      const name = decodeURIComponent(url.pathname.slice("/invoke/".length));
      let body = "";
      for await (const chunk of req) body += chunk;
      const args = body ? JSON.parse(body) : {};
      calls.push({ name, args });
      const h = handlers[name];
      try {
        if (!h) throw new Reject(`bilinmeyen komut: ${name}`);
        const value = await h(args);
        if (value instanceof Uint8Array) {
          res.writeHead(200, { "Content-Type": "application/octet-stream" }).end(Buffer.from(value));
        } else {
          res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(value ?? null));
        }
      } catch (e) {
        const v = e instanceof Reject ? e.value : String(e);
        res.writeHead(400, { "Content-Type": "application/json" }).end(JSON.stringify(v));
      }
      return;
    }
    if (req.method === "GET" && url.pathname === "/events") {
      if (url.searchParams.get("token") !== token) {
        res.writeHead(403).end();
        return;
      }
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      res.write(": ok\n\n");
      clients.add(res);
      req.on("close", () => clients.delete(res));
      return;
    }
    if (req.method === "GET") {
      const rel = url.pathname === "/" ? "index.html" : normalize(url.pathname).replace(/^\/+/, "");
      if (rel.includes("..")) {
        res.writeHead(404).end();
        return;
      }
      try {
        const data = await readFile(join(dist, rel));
        res.writeHead(200, { "Content-Type": types[extname(rel)] ?? "application/octet-stream" }).end(data);
      } catch {
        res.writeHead(404).end();
      }
      return;
    }
    res.writeHead(405).end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  return {
    url: `http://127.0.0.1:${port}/?token=${token}`,
    calls,
    handlers,
    callsOf: (name) => calls.filter((c) => c.name === name),
    emit(event, payload) {
      const line = `data: ${JSON.stringify({ event, payload })}\n\n`;
      for (const c of clients) c.write(line);
    },
    connected: () => clients.size,
    async close() {
      for (const c of clients) c.end();
      // Requests still open (a page that went away mid-call) must not hold the close.
      const closed = new Promise((resolve) => server.close(resolve));
      server.closeAllConnections();
      await closed;
    },
  };
}
