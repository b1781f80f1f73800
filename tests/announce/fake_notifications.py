#!/usr/bin/python3
"""A stand-in for the desktop's notification server on the session bus.

fake_notifications.py CAPABILITIES_FILE
Owns org.freedesktop.Notifications, answers GetCapabilities with the
comma-separated names in CAPABILITIES_FILE (read at every call; missing or
empty: none), prints "ready" once the name is owned, then one JSON line for
each Notify call it receives.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"


def capabilities():
    try:
        with open(sys.argv[1]) as f:
            return [c for c in f.read().strip().split(",") if c]
    except FileNotFoundError:
        return []


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.last_id = 0

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return capabilities()

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "kavrelkey-tests", "1.0", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self.last_id += 1
        print(json.dumps({"app_name": str(app_name), "summary": str(summary), "body": str(body),
                          "actions": [str(a) for a in actions], "expire_timeout": int(expire_timeout)}),
              flush=True)
        return self.last_id


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
server = Server(bus)
print("ready", flush=True)
GLib.MainLoop().run()
