# Opens a page in a WebKitGTK view (the program's own browser engine) and prints, as JSON, the value
# of a script evaluated after a delay:
#   probe.py <url> <delay-ms> <script>
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

url, delay, script = sys.argv[1], int(sys.argv[2]), sys.argv[3]
window = Gtk.Window()
window.set_default_size(1100, 720)
view = WebKit2.WebView()
window.add(view)
window.show_all()
view.load_uri(url)
result = {"error": "no answer"}


def probe():
    def done(obj, res):
        global result
        try:
            result = {"value": json.loads(obj.evaluate_javascript_finish(res).to_json(0))}
        except Exception as e:  # the page's own failure is the answer
            result = {"error": str(e)}
        Gtk.main_quit()

    view.evaluate_javascript(script, -1, None, None, None, done)
    return False


GLib.timeout_add(delay, probe)
Gtk.main()
print(json.dumps(result), flush=True)
