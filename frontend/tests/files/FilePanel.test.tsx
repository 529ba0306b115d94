// @vitest-environment jsdom
import { act, cleanup, createEvent, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { setTransport } from "../../src/bridge/ipc";
import { FilePanel } from "../../src/files/FilePanel";
import { transferStore } from "../../src/files/transfers";

type Handler = (p: unknown) => void;

function fakeNative(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const handlers = new Map<string, Set<Handler>>();
  setTransport({
    invoke: async (name, args) => {
      calls.push([name, args]);
      const fn = answers[name];
      if (!fn) throw "bilinmeyen komut";
      return fn(args);
    },
    listen: async (event, handler) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)!.delete(handler);
    },
  });
  const emit = (event: string, payload: unknown) => act(() => handlers.get(event)?.forEach((h) => h(payload)));
  return { calls, emit };
}

const listing = (path: string, entries: unknown[]) => ({ path, entries, truncated: false });

afterEach(() => {
  cleanup();
  setTransport(null);
});

describe("file panel", () => {
  it("lists the root, opens folders, downloads files and shows their progress", async () => {
    const n = fakeNative({
      viewer_status: () => ({ connecting: false, session: { session_id: 11 } }),
      ft_list: ({ path }) =>
        path === ""
          ? listing("", [
              { name: "rapor.pdf", is_dir: false, size: 2048, modified: 1 },
              { name: "Belgeler", is_dir: true, size: 0, modified: null },
            ])
          : listing("Belgeler", []),
      ft_download: () => 5,
    });
    render(<FilePanel onClose={() => {}} />);
    const rows = await screen.findAllByRole("option");
    expect(rows.map((r) => r.getAttribute("data-name"))).toEqual(["Belgeler", "rapor.pdf"]);
    expect(n.calls[0]).toEqual(["viewer_status", {}]);

    fireEvent.click(screen.getByRole("button", { name: "rapor.pdf dosyasını bu bilgisayarın İndirilenler klasörüne indir" }));
    await waitFor(() => expect(n.calls.some((c) => c[0] === "ft_download")).toBe(true));
    expect(n.calls.find((c) => c[0] === "ft_download")![1]).toEqual({ path: "rapor.pdf" });
    n.emit("ryn://file-event", { tip: "progress", id: 5, up: false, bytes: 1024, total: 2048, name: "rapor.pdf" });
    await screen.findByText("1,0 kB / 2,0 kB · %50");
    expect(screen.getByRole("progressbar", { name: "rapor.pdf ilerlemesi" }).getAttribute("aria-valuenow")).toBe("50");
    expect(screen.getByText("Aktarımlar · 1 sürüyor")).toBeTruthy();
    n.emit("ryn://file-event", { tip: "done", id: 5, up: false, ok: true, name: "rapor.pdf", msg: null });
    await screen.findByText("İndirilenler klasörünüze kaydedildi · 2,0 kB");

    fireEvent.doubleClick(screen.getByRole("option", { name: "Belgeler, klasör" }));
    await screen.findByText("Bu klasör boş.");
    expect(n.calls.filter((c) => c[0] === "ft_list").map((c) => c[1])).toEqual([{ path: "" }, { path: "Belgeler" }]);
    await act(async () => {
      transferStore.onViewerState({ state: "closed", session_id: 11, reason: null });
    });
  });

  it("says how many entries of the folder are not shown and why", async () => {
    fakeNative({
      viewer_status: () => ({ connecting: false, session: { session_id: 13 } }),
      ft_list: ({ path }) =>
        path === ""
          ? { ...listing("", [{ name: "Belgeler", is_dir: true, size: 0, modified: null }]), hidden: 3 }
          : { ...listing("Belgeler", []), hidden: 1 },
    });
    render(<FilePanel onClose={() => {}} />);
    await screen.findByText("3 öğe gösterilmiyor: adları bu sistemde kullanılamayan karakterler içeriyor.");
    // A folder whose every entry is left out is not called empty.
    fireEvent.doubleClick(screen.getByRole("option", { name: "Belgeler, klasör" }));
    await screen.findByText("1 öğe gösterilmiyor: adları bu sistemde kullanılamayan karakterler içeriyor.");
    expect(screen.queryByText("Bu klasör boş.")).toBeNull();
  });

  it("sends a typed absolute path and shows a refused start as a failed row", async () => {
    const n = fakeNative({
      viewer_status: () => ({ connecting: false, session: { session_id: 12 } }),
      ft_list: () => listing("", []),
      ft_pick_files: () => {
        throw "iletişim kutusu yok";
      },
      ft_upload: ({ localPath }) => {
        if (localPath === "/tmp/yok.txt") throw { kind: "io", message: "Dosya okunamadı." };
        return 9;
      },
    });
    render(<FilePanel onClose={() => {}} />);
    await screen.findByText("Bu klasör boş.");
    fireEvent.click(screen.getByRole("button", { name: "Dosya gönder" }));
    const field = await screen.findByLabelText("Gönderilecek dosyanın tam yolu");
    fireEvent.change(field, { target: { value: "belge.txt" } });
    fireEvent.click(screen.getByRole("button", { name: "Gönder" }));
    await screen.findByText("Dosyanın tam yolunu yazın. Örnek: /home/kullanici/Belgeler/rapor.pdf");
    fireEvent.change(field, { target: { value: '"/tmp/yok.txt"' } });
    fireEvent.click(screen.getByRole("button", { name: "Gönder" }));
    await screen.findByText("Dosya okunamadı.");
    expect(n.calls.find((c) => c[0] === "ft_upload")![1]).toEqual({ localPath: "/tmp/yok.txt" });
    expect((field as HTMLInputElement).value).toBe("");
    // The picker refused with a plain text is not asked again in this page.
    fireEvent.click(screen.getByRole("button", { name: "Dosya gönder" }));
    fireEvent.click(screen.getByRole("button", { name: "Dosya gönder" }));
    expect(n.calls.filter((c) => c[0] === "ft_pick_files")).toHaveLength(1);
    await act(async () => {
      transferStore.onViewerState({ state: "closed", session_id: 12, reason: null });
    });
  });

  it("keeps the shown folder when another cannot be opened, and says why", async () => {
    fakeNative({
      viewer_status: () => ({ connecting: false, session: { session_id: 13 } }),
      ft_list: ({ path }) => {
        if (path === "") return listing("", [{ name: "Gizli", is_dir: true, size: 0, modified: null }]);
        throw { kind: "timeout", message: "Klasör listesi gelmedi." };
      },
    });
    render(<FilePanel onClose={() => {}} />);
    fireEvent.keyDown(await screen.findByRole("listbox"), { key: "ArrowDown" });
    fireEvent.keyDown(screen.getByRole("listbox"), { key: "Enter" });
    await screen.findByText(/“Gizli” açılamadı\. Karşı bilgisayardan yanıt gelmedi\./);
    expect(screen.getByRole("option", { name: "Gizli, klasör" })).toBeTruthy();
    await act(async () => {
      transferStore.onViewerState({ state: "closed", session_id: 13, reason: null });
    });
  });

  it("asks before sending files dropped onto the panel, each once; a drop elsewhere is ignored", async () => {
    const n = fakeNative({
      viewer_status: () => ({ connecting: false, session: { session_id: 14 } }),
      ft_list: () => listing("", []),
      ft_upload: () => 3,
    });
    const { container } = render(<FilePanel onClose={() => {}} />);
    await screen.findByText("Bu klasör boş.");
    const panel = container.querySelector("aside")!;
    panel.getBoundingClientRect = () => ({ left: 100, right: 400, top: 0, bottom: 600, width: 300, height: 600, x: 100, y: 0, toJSON: () => ({}) });
    const files = (list: string) => ({ types: ["Files", "text/uri-list"], getData: (t: string) => (t === "text/uri-list" ? list : ""), dropEffect: "none" });
    // A document without drag events of its own: the pointer position is put on the event by hand.
    const drag = (kind: "dragEnter" | "dragOver" | "drop", list: string, x: number) => {
      const ev = createEvent[kind](window, { dataTransfer: files(list) });
      Object.defineProperty(ev, "clientX", { value: x });
      Object.defineProperty(ev, "clientY", { value: 10 });
      fireEvent(window, ev);
    };
    const uris = "file:///home/ali/rapor.pdf\r\n# yorum\r\nfile:///home/ali/iki%20kelime.txt\r\nfile:///home/ali/rapor.pdf\r\nhttps://ornek/x";

    drag("dragEnter", "", 10);
    await screen.findByText("Karşı bilgisayara göndermek için dosyayı bu panele bırakın");
    drag("dragOver", "", 200);
    await screen.findByText("Bırakın; göndermeden önce size sorulacak");
    drag("drop", uris, 10);
    expect(screen.queryByRole("group", { name: "Gönderilecek dosyalar" })).toBeNull();

    drag("drop", uris, 200);
    const pending = await screen.findByRole("group", { name: "Gönderilecek dosyalar" });
    expect(pending.textContent).toContain("2 dosya karşı bilgisayara gönderilsin mi?");
    expect(Array.from(pending.querySelectorAll("li")).map((li) => li.textContent)).toEqual(["rapor.pdf", "iki kelime.txt"]);
    fireEvent.click(screen.getByRole("button", { name: "Gönder" }));
    await waitFor(() => expect(n.calls.filter((c) => c[0] === "ft_upload")).toHaveLength(2));
    expect(n.calls.filter((c) => c[0] === "ft_upload").map((c) => c[1])).toEqual([
      { localPath: "/home/ali/rapor.pdf" },
      { localPath: "/home/ali/iki kelime.txt" },
    ]);
    expect(screen.queryByRole("group", { name: "Gönderilecek dosyalar" })).toBeNull();
    await act(async () => {
      transferStore.onViewerState({ state: "closed", session_id: 14, reason: null });
    });
  });
});
