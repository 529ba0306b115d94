# Opens a page in a WebKitGTK view (the program's own browser engine) and prints, as JSON, the value
# of a script, evaluated every quarter second until the expression `until` (over that value, named
# `s`) holds or `max-ms` have passed; the last value is printed either way:
#   probe.py <url> <max-ms> <script> [<until>]
import json
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

url, limit, script = sys.argv[1], int(sys.argv[2]), sys.argv[3]
until = sys.argv[4] if len(sys.argv) > 4 else "false"
window = Gtk.Window()
window.set_default_size(1100, 720)
view = WebKit2.WebView()
window.add(view)
window.show_all()
view.load_uri(url)
result = {"error": "no answer"}
deadline = time.monotonic() + limit / 1000
checked = f"(() => {{ const s = ({script}); return {{ s, done: !!({until}) }}; }})()"


def probe():
    def done(obj, res):
        global result
        finished = time.monotonic() >= deadline
        try:
            answer = json.loads(obj.evaluate_javascript_finish(res).to_json(0))
            result = {"value": answer["s"]}
            finished = finished or answer["done"]
        except Exception as e:  # the page's own failure is the answer
            result = {"error": str(e)}
        if finished:
            Gtk.main_quit()
        else:
            GLib.timeout_add(250, probe)

    view.evaluate_javascript(checked, -1, None, None, None, done)
    return False


GLib.timeout_add(250, probe)
Gtk.main()
print(json.dumps(result), flush=True)
