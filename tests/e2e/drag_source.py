"""A desktop program to drag files from: a small GTK window at a given place
whose one button drags the given files as a text/uri-list, as file managers
do. Prints "ready" once it is on screen. Run with Debian's python3 (gi).

    drag_source.py X Y PATH...
"""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import GLib, Gdk, Gtk  # noqa: E402

x, y, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
uris = [GLib.filename_to_uri(p, None) for p in paths]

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


window.connect("map-event", mapped)
window.show_all()
Gtk.main()
