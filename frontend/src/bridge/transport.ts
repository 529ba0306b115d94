// The two ways the page reaches the native side, chosen once at start-up:
//
// - In the program's window the shell injects `window.ryn` before any page script runs:
//   `invoke(name, args)` answers a promise, `listen(event, handler)` answers a function that ends the
//   subscription.
// - In a browser driven by the tests the page is served by the loopback test shell, whose address
//   carries a token (`?token=…` in the query, or `#token=…`). Commands are
//   `POST /invoke/<name>` with the JSON argument object as body and the token in the header
//   "X-Ryn-Token"; a 2xx answer resolves the call (JSON, or the raw bytes when the content type is
//   "application/octet-stream"), any other status rejects it with the JSON body (an error record
//   or a plain string). Events arrive as server-sent events on `GET /events?token=…`, one message per
//   event whose data is {"event": name, "payload": value}.

export type Unlisten = () => void;

export interface Transport {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

interface ShellBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
}

declare global {
  interface Window {
    ryn?: ShellBridge;
  }
}

export function shellTransport(bridge: ShellBridge): Transport {
  return {
    invoke: (name, args) => bridge.invoke(name, args),
    listen: async (event, handler) => bridge.listen(event, handler),
  };
}

export function tokenFromLocation(loc: { search: string; hash: string }): string | null {
  const fromQuery = new URLSearchParams(loc.search).get("token");
  if (fromQuery) return fromQuery;
  const hash = loc.hash.startsWith("#") ? loc.hash.slice(1) : loc.hash;
  const fromHash = new URLSearchParams(hash).get("token");
  return fromHash || null;
}

type EventHandler = (payload: unknown) => void;

export function httpTransport(base: string, token: string): Transport {
  const handlers = new Map<string, Set<EventHandler>>();
  let source: EventSource | null = null;

  const ensureSource = () => {
    if (source) return;
    source = new EventSource(`${base}/events?token=${encodeURIComponent(token)}`);
    source.onmessage = (msg: MessageEvent<string>) => {
      let parsed: { event?: unknown; payload?: unknown };
      try {
        parsed = JSON.parse(msg.data);
      } catch {
        return;
      }
      if (typeof parsed?.event !== "string") return;
      const set = handlers.get(parsed.event);
      if (!set) return;
      for (const h of [...set]) h(parsed.payload ?? null);
    };
  };

  return {
    async invoke(name, args) {
      let response: Response;
      try {
        response = await fetch(`${base}/invoke/${encodeURIComponent(name)}`, {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Ryn-Token": token },
          body: JSON.stringify(args ?? {}),
        });
      } catch (e) {
        throw String(e);
      }
      const type = response.headers.get("Content-Type") ?? "";
      if (response.ok && type.startsWith("application/octet-stream")) {
        return new Uint8Array(await response.arrayBuffer());
      }
      const text = await response.text();
      let value: unknown = text;
      if (text.length > 0) {
        try {
          value = JSON.parse(text);
        } catch {
          value = text;
        }
      } else {
        value = null;
      }
      if (response.ok) return value;
      throw value;
    },
    async listen(event, handler) {
      ensureSource();
      let set = handlers.get(event);
      if (!set) {
        set = new Set();
        handlers.set(event, set);
      }
      set.add(handler);
      return () => {
        set!.delete(handler);
      };
    },
  };
}

// A transport that refuses everything: the page opened outside the program and outside the test
// shell still renders, and every load shows its error.
export function missingTransport(): Transport {
  return {
    invoke: () => Promise.reject("Komut kanalı bulunamadı."),
    listen: async () => () => {},
  };
}

export function chooseTransport(win: Window): Transport {
  if (win.ryn && typeof win.ryn.invoke === "function") return shellTransport(win.ryn);
  const token = tokenFromLocation(win.location);
  if (token && (win.location.protocol === "http:" || win.location.protocol === "https:")) {
    return httpTransport(win.location.origin, token);
  }
  return missingTransport();
}
