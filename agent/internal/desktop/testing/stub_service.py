"""What the stub services share: owning their name on the session bus with their objects, saying
"ready" once the name is theirs, and failing when it cannot be."""
import sys

from gi.repository import Gio, GLib


def serve(name, path, xml, on_call, on_get=None):
    """Owns `name`, serves every interface of `xml` at `path` and runs until killed."""

    def on_bus(connection, _name):
        for info in Gio.DBusNodeInfo.new_for_xml(xml).interfaces:
            connection.register_object(path, info, on_call, on_get, None)

    def on_name(_connection, _name):
        print("ready", flush=True)

    def on_lost(_connection, _name):
        print("could not own " + name, file=sys.stderr, flush=True)
        sys.exit(1)

    Gio.bus_own_name(Gio.BusType.SESSION, name, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    GLib.MainLoop().run()
