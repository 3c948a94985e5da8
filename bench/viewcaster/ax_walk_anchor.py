# The anchor: a plain pyatspi walk of the first window of one application, reading per element
# what the layer's walk reads (role, name, description, id, states, actions, children), with
# libatspi's default cache (with the cache off it hangs as soon as a GTK 3 program is on the bus).
# Prints "ELEMENTS SECONDS".   python3 ax_walk_anchor.py PID [LIMIT]
import sys
import time

import pyatspi
from gi.repository import GLib

pid = int(sys.argv[1])
limit = int(sys.argv[2]) if len(sys.argv) > 2 else 600
desktop = pyatspi.Registry.getDesktop(0)
application = next(a for a in desktop if a is not None and a.get_process_id() == pid)
started = time.monotonic()
stack = [application[0]]
visited = 0
while stack and visited < limit:
    element = stack.pop()
    visited += 1
    element.getRole()
    element.name
    element.description
    element.get_accessible_id()
    element.getState()
    try:
        action = element.queryAction()
        [action.getName(i) for i in range(action.nActions)]
    except (NotImplementedError, GLib.GError):
        # GTK 4 counts actions on some elements that it then does not name.
        pass
    children = [element.getChildAtIndex(i) for i in range(min(element.childCount, 128))]
    stack.extend(child for child in reversed(children) if child is not None)
print(visited, "%.4f" % (time.monotonic() - started))
