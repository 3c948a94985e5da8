# A GTK 3 window of 800 buttons in 40 rows (Debian's python3-gi), the tree the walks are timed on.
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

window = Gtk.Window(title="Many buttons")
rows = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
for r in range(40):
    row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
    for c in range(20):
        row.pack_start(Gtk.Button(label="Button %d" % (r * 20 + c)), False, False, 0)
    rows.pack_start(row, False, False, 0)
scroll = Gtk.ScrolledWindow()
scroll.add(rows)
window.add(scroll)
window.set_default_size(900, 700)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
