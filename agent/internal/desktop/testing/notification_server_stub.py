#!/usr/bin/python3
"""An org.freedesktop.Notifications server for tests. Each Notify call is appended to the file
given as the first argument, as one JSON line (id, app, icon, summary, body, actions). The test
makes it report a click with its own method org.tamlo.test.NotificationServer.Invoke(id, action),
which emits ActionInvoked. Prints "ready" once it owns the name. Runs until killed."""
import json
import sys

from gi.repository import GLib

from stub_service import serve

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.tamlo.test.NotificationServer">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>"""

record_path = sys.argv[1]
last_id = 0


def on_call(connection, sender, path, interface, method, parameters, invocation):
    global last_id
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stub", "tamlo tests", "1", "1.2")))
    elif method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = parameters.unpack()
        last_id = replaces if replaces else last_id + 1
        with open(record_path, "a") as record:
            record.write(json.dumps({"id": last_id, "app": app, "icon": icon, "summary": summary, "body": body,
                                     "actions": actions}) + "\n")
        invocation.return_value(GLib.Variant("(u)", (last_id,)))
    elif method == "CloseNotification":
        (closed,) = parameters.unpack()
        connection.emit_signal(None, PATH, NAME, "NotificationClosed", GLib.Variant("(uu)", (closed, 3)))
        invocation.return_value(None)
    elif method == "Invoke":
        notification, action = parameters.unpack()
        connection.emit_signal(None, PATH, NAME, "ActionInvoked", GLib.Variant("(us)", (notification, action)))
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


serve(NAME, PATH, XML, on_call)
