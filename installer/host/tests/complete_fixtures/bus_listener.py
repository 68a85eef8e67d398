#!/usr/bin/python3
# Reads the accessibility bus for the window tests, from a process of its own: the window runs in
# the test's process, whose main loop must stay free to answer the bus. Writes one JSON object a
# line on standard output: {"ready": true} once it listens, then {"event": ...} for every event of
# the kinds below as it comes, and {"answer": <id>, ...} for each request. Requests come one JSON
# object a line on standard input: {"id": n, "ask": "focused"} describes the object that has the
# focus (its role, name, description, states, extents on the screen, whether it lies in the page's
# document, its ancestors' roles); {"id": n, "ask": "find", "role": r} describes every object of
# the page with that role; {"id": n, "ask": "walk"} fetches every object of the page once, as a
# screen reader reading it does. It ends when its input ends.
#
# Beside what it reads afresh, it keeps what a screen reader that caches names would say of each
# object: the name read once, when the object is first met (as the source of an event, as a child
# that an event adds, or on a walk), and from then on changed only by the bus's name-change
# events. Focus events and the focused object carry that name as "heard".
import json
import os
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402
import time  # noqa: E402

EVENTS = (
    "object:text-changed:insert",
    "object:state-changed:focused",
    "object:state-changed:expanded",
    "object:children-changed",
    "object:property-change:accessible-name",
    "focus:",
)
# A loaded machine can take long to answer; a call that waits is no failure of the page.
CALL_TIMEOUT_MS = 60000
MAX_DEPTH = 40

# The sources of the latest focus events, newest last. Events from the window's own process and
# from the page's come on separate connections and may arrive out of order, so the newest one is
# not always the one that holds the focus.
recent_focus = []
RECENT_FOCUS = 20


# The name a caching screen reader holds for each object met, by the object's bus name and path.
heard_names = {}


def identity(accessible):
    return (safe(lambda: accessible.app.bus_name, ""), safe(lambda: accessible.path, ""))


def heard(accessible):
    key = identity(accessible)
    if key not in heard_names:
        heard_names[key] = safe(accessible.get_name, "")
    return heard_names[key]


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def safe(call, fallback=None):
    try:
        return call()
    except Exception:  # an object can go between two calls: it is then simply not described
        return fallback


def role(accessible):
    return safe(accessible.get_role_name, "")


def text_of(accessible):
    if "Text" not in safe(accessible.get_interfaces, []):
        return None
    return safe(lambda: Atspi.Text.get_text(accessible, 0, -1))


def ancestors(accessible):
    roles = []
    current = safe(accessible.get_parent)
    while current is not None and len(roles) < MAX_DEPTH:
        roles.append(role(current))
        current = safe(current.get_parent)
    return roles


def document_of(accessible):
    current = accessible
    for _ in range(MAX_DEPTH):
        if current is None:
            return None
        if role(current) == "document web":
            return current
        current = safe(current.get_parent)
    return None


def extents(accessible):
    box = safe(lambda: accessible.get_extents(Atspi.CoordType.SCREEN))
    return None if box is None else {"x": box.x, "y": box.y, "width": box.width, "height": box.height}


def describe(accessible):
    if accessible is None:
        return None
    # What the bus's client library keeps of an object can lag behind the page: read it afresh.
    safe(accessible.clear_cache)
    states = safe(lambda: [Atspi.StateType(state).value_nick for state in accessible.get_state_set().get_states()], [])
    document = document_of(accessible)
    return {
        "heard": heard(accessible),
        "role": role(accessible),
        "name": safe(accessible.get_name, ""),
        "description": safe(accessible.get_description, ""),
        "states": states,
        "extents": extents(accessible),
        "inPage": document is not None and document is not accessible,
        "viewport": extents(document) if document is not None else None,
        "ancestors": ancestors(accessible),
        "text": text_of(accessible),
    }


def on_event(event):
    source = event.source
    data = event.any_data
    if event.type.startswith("object:property-change:accessible-name"):
        heard_names[identity(source)] = data if isinstance(data, str) else safe(source.get_name, "")
    record = {"type": event.type, "role": role(source), "name": safe(source.get_name, ""),
              "heard": heard(source), "detail1": event.detail1}
    if isinstance(data, str):
        record["text"] = data
    elif isinstance(data, Atspi.Accessible):
        record["childRole"] = role(data)
        record["childName"] = safe(data.get_name, "")
        record["text"] = text_of(data)
        if event.type.startswith("object:children-changed:add"):
            heard(data)
    if event.type.startswith("object:state-changed:focused") and event.detail1 == 1:
        recent_focus.append(source)
        del recent_focus[:-RECENT_FOCUS]
        record["inPage"] = document_of(source) not in (None, source)
        record["ancestors"] = ancestors(source)
    emit({"event": record})


def find(accessible, wanted, found, depth=0):
    if accessible is None or depth > MAX_DEPTH:
        return
    if wanted is None:
        heard(accessible)
        found.append(None)
    elif role(accessible) == wanted:
        found.append(describe(accessible))
    for index in range(safe(accessible.get_child_count, 0)):
        find(safe(lambda: accessible.get_child_at_index(index)), wanted, found, depth + 1)


def focused_within(accessible, depth=0):
    if accessible is None or depth > MAX_DEPTH:
        return None
    states = safe(lambda: accessible.get_state_set().get_states(), [])
    if depth > 0 and Atspi.StateType.FOCUSED in states:
        return accessible
    for index in range(safe(accessible.get_child_count, 0)):
        found = focused_within(safe(lambda: accessible.get_child_at_index(index)), depth + 1)
        if found is not None:
            return found
    return None


def documents():
    result = []
    desktop = Atspi.get_desktop(0)
    for index in range(safe(desktop.get_child_count, 0)):
        application = safe(lambda: desktop.get_child_at_index(index))
        stack = [(application, 0)]
        while stack:
            current, depth = stack.pop()
            if current is None or depth > MAX_DEPTH:
                continue
            if role(current) == "document web":
                result.append(current)
                continue
            for child in range(safe(current.get_child_count, 0)):
                stack.append((safe(lambda: current.get_child_at_index(child)), depth + 1))
    return result


def answer(request):
    reply = {"answer": request.get("id")}
    ask = request.get("ask")
    if ask == "focused":
        reply["focused"] = None
        for candidate in reversed(recent_focus):
            described = describe(candidate)
            if described is not None and "focused" in described["states"]:
                reply["focused"] = described
                break
        else:
            # A focus the page set as it opened can come before the page's process has heard of
            # any listener, and no event tells of it: the page's object in the focused state.
            for document in documents():
                holder = focused_within(document)
                if holder is not None:
                    reply["focused"] = describe(holder)
                    break
    elif ask == "walk":
        # As a screen reader reads a document: every object of it fetched once, which is what
        # makes the web view report later changes to them.
        found = []
        for document in documents():
            find(document, None, found)
        reply["objects"] = len(found)
    elif ask == "find":
        found = []
        for document in documents():
            find(document, request.get("role"), found)
        reply["found"] = found
    else:
        reply["error"] = "unknown request"
    emit(reply)


def on_input(channel, condition):
    line = channel.readline()
    if not line:
        Atspi.event_quit()
        return False
    try:
        answer(json.loads(line))
    except Exception as error:  # a bad request is answered, never fatal
        emit({"answer": None, "error": str(error)})
    return True


def wait_for_registry():
    # The test starts the registry; a listener that registered before it stood would have the
    # bus start one of its own.
    bus = Gio.DBusConnection.new_for_address_sync(
        os.environ["AT_SPI_BUS_ADDRESS"],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    deadline = time.monotonic() + CALL_TIMEOUT_MS / 1000 * 2
    while time.monotonic() < deadline:
        owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                              GLib.Variant("(s)", ("org.a11y.atspi.Registry",)), GLib.VariantType("(b)"),
                              Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None).unpack()[0]
        if owned:
            return
        time.sleep(0.1)
    raise SystemExit("the accessibility registry did not take its name on the bus")


def main():
    wait_for_registry()
    Atspi.set_timeout(CALL_TIMEOUT_MS, CALL_TIMEOUT_MS)
    listener = Atspi.EventListener.new(on_event)
    for kind in EVENTS:
        listener.register(kind)
    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
    emit({"ready": True, "pid": os.getpid()})
    Atspi.event_main()


main()
