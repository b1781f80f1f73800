#!/usr/bin/python3
"""A stand-in for the desktop's tray on the session bus.

  sni_fake.py watcher [--no-host] [--scheme N]
      Serves org.kde.StatusNotifierWatcher (with a host registered unless
      --no-host) and, with --scheme, the portal's colour scheme (1 dark,
      2 light). Prints "ready" once it owns its names and "registered NAME"
      for every item that registers; runs until killed.
  sni_fake.py menu            the item's menu as JSON: [{"label", "enabled"}...]
  sni_fake.py click LABEL     chooses the menu item with that label
  sni_fake.py props           tooltip and icon pixmaps (RGBA, hex) as JSON
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
PORTAL = "org.freedesktop.portal.Desktop"


class Watcher(dbus.service.Object):
    def __init__(self, bus, host):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.host = host
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service not in self.items:
            self.items.append(service)
        print("registered", service, flush=True)
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(self.host),
            "ProtocolVersion": dbus.Int32(0),
        }


class Portal(dbus.service.Object):
    def __init__(self, bus, scheme):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.scheme = scheme

    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")
        return dbus.UInt32(self.scheme, variant_level=1)


def serve(args):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = [Watcher(bus, "--no-host" not in args)]
    names = [dbus.service.BusName(WATCHER, bus)]
    if "--scheme" in args:
        keep.append(Portal(bus, int(args[args.index("--scheme") + 1])))
        names.append(dbus.service.BusName(PORTAL, bus))
    print("ready", flush=True)
    GLib.MainLoop().run()


def item(bus):
    watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher")
    items = watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=dbus.PROPERTIES_IFACE)
    if not items:
        sys.exit("no item registered")
    return bus.get_object(items[-1], "/StatusNotifierItem")


def menu_object(bus):
    sni = item(bus)
    path = sni.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    return bus.get_object(sni.bus_name, path)


def menu_items(bus):
    _, (_, _, children) = menu_object(bus).GetLayout(0, -1, [], dbus_interface="com.canonical.dbusmenu")
    return [{"id": int(c[0]), "label": str(c[1]["label"]), "enabled": bool(c[1].get("enabled", True))}
            for c in children]


def main():
    args = sys.argv[1:]
    if args[0] == "watcher":
        return serve(args[1:])
    bus = dbus.SessionBus()
    if args[0] == "menu":
        print(json.dumps([{k: v for k, v in i.items() if k != "id"} for i in menu_items(bus)], ensure_ascii=False))
    elif args[0] == "click":
        chosen = [i for i in menu_items(bus) if i["label"] == args[1]]
        if not chosen:
            sys.exit("no item " + args[1])
        menu_object(bus).Event(chosen[0]["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                               dbus_interface="com.canonical.dbusmenu")
    elif args[0] == "props":
        sni = item(bus)
        props = sni.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE)
        pixmaps = []
        for width, height, argb in props["IconPixmap"]:
            argb = bytes(argb)
            rgba = bytearray(len(argb))
            rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4] = argb[1::4], argb[2::4], argb[3::4], argb[0::4]
            pixmaps.append({"width": int(width), "height": int(height), "rgba": rgba.hex()})
        print(json.dumps({"title": str(props["Title"]), "tooltip": str(props["ToolTip"][2]),
                          "item_is_menu": bool(props["ItemIsMenu"]), "pixmaps": pixmaps}, ensure_ascii=False))


if __name__ == "__main__":
    main()
