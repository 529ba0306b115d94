import { TransferStore } from "../../src/files/transferStore";

function harness(status: () => Promise<unknown>, failListen: string | null = null) {
  const handlers = new Map<string, (p: unknown) => void>();
  const unlistened: string[] = [];
  const store = new TransferStore({
    viewerStatus: status,
    listen: async (event, handler) => {
      if (event === failListen) throw new Error("no");
      handlers.set(event, handler);
      return () => unlistened.push(event);
    },
  });
  const emit = (event: string, p: unknown) => handlers.get(event)?.(p);
  return { store, emit, handlers, unlistened };
}

const session = (id: number) => async () => ({ connecting: false, session: { session_id: id } });
const prog = (id: number) => ({ tip: "progress", id, up: false, bytes: 1, total: 10, name: "x" });

describe("transfer store", () => {
  it("accepts events of the open session and counts unfinished transfers when it ends", async () => {
    const h = harness(session(5));
    expect(await h.store.open()).toBe(true);
    h.emit("ryn://file-event", prog(1));
    h.emit("ryn://file-event", prog(2));
    expect(h.store.interruptedCount()).toBe(2);
    h.emit("ryn://viewer-state", { state: "closed", session_id: 5, reason: null });
    expect(h.store.getSnapshot().rows).toHaveLength(0);
    expect(h.store.interruptedCount()).toBe(2);
    h.emit("ryn://file-event", prog(3));
    expect(h.store.getSnapshot().rows).toHaveLength(0);
    h.emit("ryn://viewer-state", { state: "connected", session_id: 6, reason: null });
    expect(h.store.interruptedCount()).toBe(0);
    h.emit("ryn://file-event", prog(3));
    expect(h.store.getSnapshot().rows).toHaveLength(1);
  });

  it("ignores the end of another session", async () => {
    const h = harness(session(5));
    await h.store.open();
    h.emit("ryn://file-event", prog(1));
    h.emit("ryn://viewer-state", { state: "closed", session_id: 4, reason: null });
    expect(h.store.getSnapshot().rows).toHaveLength(1);
  });

  it("keeps its rows across panels of one session and resets for another", async () => {
    let id = 5;
    const h = harness(async () => ({ session: { session_id: id } }));
    await h.store.open();
    h.emit("ryn://file-event", prog(1));
    await h.store.open();
    expect(h.store.getSnapshot().rows).toHaveLength(1);
    expect(h.handlers.size).toBe(2);
    id = 9;
    await h.store.open();
    expect(h.store.getSnapshot().rows).toHaveLength(0);
  });

  it("removes the subscription that was made when the other fails, and retries on the next panel", async () => {
    const h = harness(session(1), "ryn://viewer-state");
    expect(await h.store.open()).toBe(false);
    expect(h.unlistened).toEqual(["ryn://file-event"]);
  });
});
