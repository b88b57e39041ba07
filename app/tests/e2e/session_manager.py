"""A minimal GNOME session manager (org.gnome.SessionManager), enough for a GtkApplication that
registers with the session: clients register, and the test makes the session end.

    session_manager.py <file>    writes "<app id> <client path>" per registered client to <file>;
                                 the test calls org.tuqvpn.Test.Emit(app id, signal) on /Control
                                 to send that client QueryEndSession, EndSession or Stop, and
                                 reads the answers back with org.tuqvpn.Test.Responses()
Other programs on the bus (the accessibility bus launcher) register as well."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.gnome.SessionManager"
MANAGER = "org.gnome.SessionManager"
CLIENT = "org.gnome.SessionManager.ClientPrivate"
TEST = "org.tuqvpn.Test"


class Client(dbus.service.Object):
    def __init__(self, bus, path, manager):
        super().__init__(bus, path)
        self.manager = manager

    @dbus.service.method(CLIENT, in_signature="bs")
    def EndSessionResponse(self, is_ok, reason):
        self.manager.responses.append("%s %s" % (bool(is_ok), reason))

    @dbus.service.signal(CLIENT, signature="u")
    def QueryEndSession(self, flags):
        pass

    @dbus.service.signal(CLIENT, signature="u")
    def EndSession(self, flags):
        pass

    @dbus.service.signal(CLIENT, signature="")
    def CancelEndSession(self):
        pass

    @dbus.service.signal(CLIENT, signature="")
    def Stop(self):
        pass


class Manager(dbus.service.Object):
    def __init__(self, bus, out):
        super().__init__(bus, "/org/gnome/SessionManager")
        self.bus = bus
        self.out = out
        self.clients = {}
        self.responses = []

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def RegisterClient(self, app_id, startup_id):
        path = "/org/gnome/SessionManager/Client%d" % (len(self.clients) + 1)
        self.clients[str(app_id)] = Client(self.bus, path, self)
        with open(self.out, "a") as f:
            f.write("%s %s\n" % (app_id, path))
        return dbus.ObjectPath(path)

    @dbus.service.method(MANAGER, in_signature="o")
    def UnregisterClient(self, path):
        pass


class Control(dbus.service.Object):
    def __init__(self, bus, manager):
        super().__init__(bus, "/Control")
        self.manager = manager

    @dbus.service.method(TEST, in_signature="ss")
    def Emit(self, app_id, signal):
        client = self.manager.clients[str(app_id)]
        if signal in ("QueryEndSession", "EndSession"):
            getattr(client, signal)(dbus.UInt32(0))
        else:
            getattr(client, signal)()

    @dbus.service.method(TEST, out_signature="as")
    def Responses(self):
        return dbus.Array(self.manager.responses, signature="s")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager = Manager(bus, sys.argv[1])
    control = Control(bus, manager)  # noqa: F841 (kept for the life of the loop)
    name = dbus.service.BusName(NAME, bus)  # noqa: F841
    with open(sys.argv[1] + ".ready", "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
