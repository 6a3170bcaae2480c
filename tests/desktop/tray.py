#!/usr/bin/python3
"""The application's tray item as a panel sees it over the session bus: found through the
StatusNotifierWatcher, its Title read and its dbusmenu read and clicked.

Usage: tray.py items          the items the watcher lists, one a line, as BUS/PATH
       tray.py title          the item's Title
       tray.py menu           the top-level menu entries in order, one a line: the label, with
                              " [disabled]" after a disabled one; "----" for a separator
       tray.py click LABEL    clicks the entry with that label, as a panel does
Exits 1 with a message when there is no single item or no entry of that label."""
import sys

from gi.repository import Gio, GLib

WATCHER = ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher")
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
TIMEOUT_MS = 5000

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(name, path, interface, method, parameters, reply_type):
    return bus.call_sync(name, path, interface, method, parameters, GLib.VariantType(reply_type),
                         Gio.DBusCallFlags.NONE, TIMEOUT_MS, None).unpack()


def get(name, path, interface, prop):
    return call(name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (interface, prop)), "(v)")[0]


def items():
    return get(*WATCHER, "RegisteredStatusNotifierItems")


def the_item():
    listed = items()
    if len(listed) != 1:
        sys.exit("expected one tray item, the watcher lists %r" % (listed,))
    name, path = listed[0].split("/", 1)
    return name, "/" + path


def menu_entries():
    name, path = the_item()
    menu = get(name, path, ITEM_INTERFACE, "Menu")
    _, layout = call(name, menu, MENU_INTERFACE, "GetLayout", GLib.Variant("(iias)", (0, 1, [])), "(u(ia{sv}av))")
    entries = []
    for child in layout[2]:
        entry_id, props, _ = child
        entries.append((entry_id, props))
    return name, menu, entries


def describe(props):
    if props.get("type") == "separator":
        return "----"
    label = props.get("label", "")
    return label + (" [disabled]" if props.get("enabled", True) is False else "")


def main(argv):
    if argv == ["items"]:
        for item in items():
            print(item)
    elif argv == ["title"]:
        print(get(*the_item(), ITEM_INTERFACE, "Title"))
    elif argv == ["menu"]:
        for _, props in menu_entries()[2]:
            print(describe(props))
    elif len(argv) == 2 and argv[0] == "click":
        name, menu, entries = menu_entries()
        found = [entry_id for entry_id, props in entries if props.get("label") == argv[1]]
        if len(found) != 1:
            sys.exit("no single menu entry labelled %r" % argv[1])
        event = GLib.Variant("(isvu)", (found[0], "clicked", GLib.Variant("s", ""), 0))
        call(name, menu, MENU_INTERFACE, "Event", event, "()")
    else:
        sys.exit(__doc__)


main(sys.argv[1:])
