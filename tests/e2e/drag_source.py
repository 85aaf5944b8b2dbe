"""A desktop program to drag files from: a small GTK window at a given place
whose one button drags the given files as a text/uri-list, as file managers
do. Prints "ready" once it is on screen. Run with Debian's python3 (gi).

    drag_source.py X Y PATHS_FILE

PATHS_FILE holds the paths as bytes, each ended by a NUL: a name that is not
UTF-8 cannot pass on a command line to GTK, but a file manager drags it all
the same, its bytes escaped in the URI.
"""

import sys
from urllib.parse import quote

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import GLib, Gdk, Gtk  # noqa: E402

x, y = int(sys.argv[1]), int(sys.argv[2])
with open(sys.argv[3], "rb") as f:
    paths = [p for p in f.read().split(b"\0") if p]
# Every byte outside the unreserved set escaped, as GLib's own file URIs do.
uris = ["file://" + quote(p, safe="/") for p in paths]

window = Gtk.Window(title="drag source")
window.set_decorated(False)
window.set_default_size(160, 80)
window.move(x, y)
source = Gtk.Button(label="files")
source.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
source.drag_source_add_uri_targets()
source.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris(uris))
source.connect("drag-end", lambda *a: print("drag-end", flush=True))
window.add(source)
window.connect("destroy", Gtk.main_quit)


def mapped(*_):
    print("ready", flush=True)


def keep_on_top():
    # No window manager runs under Xvfb: a window that grows over this one would hide it from the pointer.
    gdk_window = window.get_window()
    if gdk_window is not None:
        gdk_window.raise_()
    return True


GLib.timeout_add(200, keep_on_top)


window.connect("map-event", mapped)
window.show_all()
Gtk.main()
