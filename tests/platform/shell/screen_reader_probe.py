# What a screen reader finds of the app on the accessibility bus: one line per button of the
# application named "voxtrel" ("push button Settings"), nothing when it is not there (yet).
import pyatspi

ROLES = {"push button", "toggle button"}


def buttons(node, depth=0):
    if node is None or depth > 60:
        return
    try:
        if node.getRoleName() in ROLES:
            yield node.getRoleName() + " " + node.name
        count = node.childCount
    except Exception:  # an object that went away while it was read
        return
    for i in range(min(count, 1000)):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from buttons(child, depth + 1)


for app in pyatspi.Registry.getDesktop(0):
    if app is not None and app.name == "voxtrel":
        for line in buttons(app):
            print(line)
