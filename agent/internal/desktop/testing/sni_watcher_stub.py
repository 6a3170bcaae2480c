#!/usr/bin/python3
"""A StatusNotifierWatcher for tests: owns org.kde.StatusNotifierWatcher on the session bus, takes
item registrations and lists them in RegisteredStatusNotifierItems as "BUS/PATH" until their bus
name leaves the bus, as a desktop's watcher does. Prints "ready" once the name is its own. Runs until
killed."""

from gi.repository import Gio, GLib

from stub_service import serve

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""

items = []
# Bus name -> the id of its watch: the items of a name are dropped when its owner goes.
watches = {}


def drop_items_of(connection, bus):
    Gio.bus_unwatch_name(watches.pop(bus))
    for item in [item for item in items if item.split("/", 1)[0] == bus]:
        items.remove(item)
        connection.emit_signal(None, PATH, NAME, "StatusNotifierItemUnregistered", GLib.Variant("(s)", (item,)))


def watch_owner(connection, bus):
    if bus not in watches:
        watches[bus] = Gio.bus_watch_name_on_connection(connection, bus, Gio.BusNameWatcherFlags.NONE, None,
                                                        lambda connection, name: drop_items_of(connection, name))


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "RegisterStatusNotifierItem":
        (service,) = parameters.unpack()
        # An item names either its object path (on the caller's connection) or a bus name.
        item = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
        if item not in items:
            items.append(item)
            watch_owner(connection, item.split("/", 1)[0])
            connection.emit_signal(None, PATH, NAME, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
        invocation.return_value(None)
    elif method == "RegisterStatusNotifierHost":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


serve(NAME, PATH, XML, on_call, on_get)
