#!/usr/bin/python3
# Something worth seeing on the sharing side of the demo: one undecorated window filling the
# private X screen it is started on, with a title, coloured cards, a line of text and a running
# clock (so the picture on the viewer visibly lives). Prints "ready" once the window is on the screen.
#   DISPLAY=:N /usr/bin/python3 tools/demo-desktop.py
import datetime
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

# The demo looks for the card colours in the viewer's screenshot to know that the picture has
# arrived; keep them in step with CARD_COLOURS in demo.mjs.
CARDS = [
    ("Belgeler", "3 yeni dosya", "#f28e2b"),
    ("Notlar", "Toplantı 14:30", "#59a14f"),
    ("Görevler", "Sunumu bitir", "#e15759"),
    ("Fotoğraflar", "Tatil albümü", "#4e79a7"),
]

CSS = """
window { background-image: linear-gradient(to bottom, #1a2a4d, #27507a); }
.title { color: #ffffff; font: bold 44px Sans; }
.subtitle { color: #d9e5f2; font: 22px Sans; }
.clock { color: #ffed8c; font: bold 40px Monospace; }
.card { border-radius: 16px; padding: 24px; }
.card-title { color: #ffffff; font: bold 30px Sans; }
.card-line { color: #ffffff; font: 20px Sans; }
.note { background-color: #f2f2f7; border-radius: 12px; padding: 20px; }
.note label { color: #262e40; font: 22px Serif; }
""" + "".join(f".card-{i} {{ background-color: {c}; }}\n" for i, (_, _, c) in enumerate(CARDS))


def label(text, cls, xalign=0.0):
    lab = Gtk.Label(label=text)
    lab.set_xalign(xalign)
    lab.get_style_context().add_class(cls)
    return lab


def main():
    display = Gdk.Display.get_default()
    if display is None:
        print("no X screen (DISPLAY)", file=sys.stderr)
        return 1
    geometry = display.get_monitor(0).get_geometry()
    provider = Gtk.CssProvider()
    provider.load_from_data(CSS.encode())
    Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), provider, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)

    win = Gtk.Window(title="Paylaşılan ekran")
    win.set_decorated(False)
    win.move(0, 0)
    win.set_default_size(geometry.width, geometry.height)
    page = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=28)
    for side in ("top", "bottom", "start", "end"):
        getattr(page, f"set_margin_{side}")(60)

    head = Gtk.Box(spacing=20)
    titles = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
    titles.pack_start(label("Karşı bilgisayarın ekranı", "title"), False, False, 0)
    titles.pack_start(
        label("Bu pencere paylaşan tarafta çiziliyor; görüntü şifreli bir QUIC bağlantısıyla geliyor.", "subtitle"),
        False, False, 0)
    head.pack_start(titles, True, True, 0)
    clock = label("", "clock", 1.0)
    head.pack_end(clock, False, False, 0)
    page.pack_start(head, False, False, 0)

    cards = Gtk.Box(spacing=28, homogeneous=True)
    for i, (title, line, _) in enumerate(CARDS):
        card = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=12)
        card.get_style_context().add_class("card")
        card.get_style_context().add_class(f"card-{i}")
        card.pack_start(label(title, "card-title"), False, False, 0)
        card.pack_start(label(line, "card-line"), False, False, 0)
        cards.pack_start(card, True, True, 0)
    page.pack_start(cards, True, True, 0)

    note = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=10)
    note.get_style_context().add_class("note")
    note.pack_start(
        Gtk.Label(label="Merhaba! Fare ve klavyeniz bu ekrana gider; dosyaları dosya panelinden taşıyabilirsiniz.",
                  xalign=0), False, False, 0)
    note.pack_start(Gtk.Label(label="Çğıöşü ÇĞİÖŞÜ: Türkçe harfler de olduğu gibi görünür.", xalign=0),
                    False, False, 0)
    page.pack_start(note, False, False, 0)
    win.add(page)

    def tick():
        clock.set_text(datetime.datetime.now().strftime("%H:%M:%S"))
        return True

    tick()
    GLib.timeout_add(1000, tick)

    # Mapped, then one pass of the main loop's drawing later.
    def mapped(*_):
        win.disconnect(handler)
        GLib.timeout_add(200, lambda: print("ready", flush=True) and False)
        return False

    handler = win.connect("map-event", mapped)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
