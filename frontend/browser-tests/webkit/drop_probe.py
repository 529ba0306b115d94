# Drags a file from a GTK drag source onto a WebKitGTK view in the same window, moving the X pointer
# with xdotool (real X events through XTest, as a file manager's drag would arrive), and prints as
# JSON what the page saw of the drop: the data types and the "text/uri-list" text.
#   drop_probe.py <file-uri>
import json
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, GLib, Gtk, WebKit2  # noqa: E402

uri = sys.argv[1]
PAGE = """<!doctype html><html><body style="margin:0;height:100vh;background:#eee">
<script>
window.__drop = null;
addEventListener("dragover", (e) => e.preventDefault());
addEventListener("drop", (e) => {
  e.preventDefault();
  const d = e.dataTransfer;
  window.__drop = { types: Array.from(d.types), uris: d.getData("text/uri-list"),
                    files: Array.from(d.files).map((f) => f.name) };
});
</script></body></html>"""

window = Gtk.Window()
window.set_default_size(800, 400)
window.move(0, 0)
box = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
source = Gtk.Button(label="dosya")
source.set_size_request(200, 400)
source.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
source.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris([uri]))
view = WebKit2.WebView()
view.set_size_request(600, 400)
box.pack_start(source, False, False, 0)
box.pack_start(view, True, True, 0)
window.add(box)
window.show_all()
view.load_html(PAGE, "file:///")

result = {"error": "no answer"}


def centre(widget):
    ox, oy = widget.get_window().get_origin()[1:]
    a = widget.get_allocation()
    return ox + a.x + a.width // 2, oy + a.y + a.height // 2


def xdo(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True)


def steps():
    sx, sy = centre(source)
    vx, vy = centre(view)
    yield lambda: xdo("mousemove", sx, sy)
    yield lambda: xdo("mousedown", 1)
    # A drag starts after the pointer moved past GTK's threshold with the button held.
    for i in range(1, 21):
        x = sx + (vx - sx) * i // 20
        yield lambda x=x: xdo("mousemove", x, sy)
    yield lambda: xdo("mousemove", vx, vy)
    yield lambda: xdo("mousemove", vx + 3, vy + 3)
    yield lambda: xdo("mouseup", 1)


def finish():
    def done(obj, res):
        global result
        try:
            result = {"value": json.loads(obj.evaluate_javascript_finish(res).to_json(0))}
        except Exception as e:  # the page's own failure is the answer
            result = {"error": str(e)}
        Gtk.main_quit()

    view.evaluate_javascript("window.__drop", -1, None, None, None, done)
    return False


def start():
    it = steps()

    def next_step():
        step = next(it, None)
        if step is None:
            GLib.timeout_add(1500, finish)
            return False
        step()
        return True

    GLib.timeout_add(60, next_step)
    return False


def loaded(v, event):
    if event == WebKit2.LoadEvent.FINISHED:
        GLib.timeout_add(800, start)


view.connect("load-changed", loaded)
GLib.timeout_add(30000, lambda: (Gtk.main_quit(), False)[1])
Gtk.main()
print(json.dumps(result), flush=True)
