"""The tray icon over D-Bus, as a desktop panel sees it: the StatusNotifierItem's title (the
tooltip text) and its com.canonical.dbusmenu menu with the page's labels, the toggle item's
text while connecting and connected, and the menu's items doing their jobs."""
import os
import subprocess
import sys
import time
import unittest

import dbus

import tuq_e2e as t

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
FAKE_XRAY = os.environ.get("TUQ_FAKE_XRAY", "")
SLOW_CORE = "#!/bin/sh\nexec sleep 60\n"


class Tray:
    def __init__(self, bus, line):
        name, path = line.split()
        self.bus = bus
        self.item = bus.get_object(name, path)
        self.name = name

    def prop(self, key):
        return self.item.Get(ITEM, key, dbus_interface="org.freedesktop.DBus.Properties")

    def title(self):
        return str(self.prop("Title"))

    def _menu(self):
        return self.bus.get_object(self.name, str(self.prop("Menu")))

    def items(self):
        """(id, label) of the menu's items, in order."""
        _, layout = self._menu().GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        out = []
        for child in layout[2]:
            item_id, props, _ = child
            if props.get("visible", True):
                out.append((int(item_id), str(props.get("label", ""))))
        return out

    def labels(self):
        return [label for _, label in self.items()]

    def click(self, position):
        item_id = self.items()[position][0]
        self._menu().Event(dbus.Int32(item_id), "clicked", dbus.String("", variant_level=1),
                           dbus.UInt32(int(time.time())), dbus_interface=MENU)

    def middle_click(self):
        self.item.SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.home = None
        self.client = None
        self.registry = os.path.join(t.tempfile.mkdtemp(prefix="tuq-sni-"), "items")
        self.watcher = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "sni_watcher.py"),
                                         self.registry])
        t.eventually(lambda: os.path.exists(self.registry + ".ready"), what="the fake tray host")
        self.bus = dbus.SessionBus()

    def tearDown(self):
        if self.client:
            t.stop(self.client)
        t.stop(self.watcher)
        if self.home:
            self.home.cleanup()

    def start(self, *args, cores=None, servers=None, **env):
        port = t.free_port()
        self.home = t.Home(state=t.state_doc(lang="en", subscription=t.CANONICAL, mixed_port=port),
                           servers=servers if servers is not None else [t.server("srv-1", "Testland")], cores=cores)
        self.client = t.start_client(self.home, *args, **env)
        line = t.eventually(lambda: open(self.registry).read().strip() if os.path.exists(self.registry) else "",
                            what="the tray icon registered")
        return Tray(self.bus, line.splitlines()[0])

    def test_labels_from_the_page_and_the_plain_tooltip(self):
        tray = self.start()
        t.eventually(lambda: tray.labels() == ["Open Tuq VPN", "Connect", "Quit"], what="the page's labels")
        self.assertEqual(tray.title(), "Tuq VPN")
        self.assertEqual(str(tray.prop("Status")), "Active")
        self.assertEqual(str(tray.prop("IconName")), "tuq-vpn-tray")

    def test_toggle_while_connecting_then_failing(self):
        tray = self.start(cores={"xray": SLOW_CORE})
        t.eventually(lambda: tray.labels() == ["Open Tuq VPN", "Connect", "Quit"], what="the page's labels")
        tray.click(1)
        # Connecting already counts as connected for the menu, not for the tooltip.
        t.eventually(lambda: tray.labels()[1] == "Disconnect", what="the toggle item while connecting")
        self.assertEqual(tray.title(), "Tuq VPN")
        # The core never opens its port: after the core's time-out the item reads "Connect" again.
        t.eventually(lambda: tray.labels()[1] == "Connect", what="the toggle item after the failure")
        self.assertEqual(tray.title(), "Tuq VPN")
        self.assertIn("connect failed: core_timeout", self.home.log())

    @unittest.skipUnless(FAKE_XRAY, "no stand-in core")
    def test_connected_shows_the_check_mark(self):
        tray = self.start(cores={"xray": FAKE_XRAY}, FAKE_XRAY_LISTEN_DELAY_MS="1500")
        t.eventually(lambda: tray.labels() == ["Open Tuq VPN", "Connect", "Quit"], what="the page's labels")
        tray.click(1)
        t.eventually(lambda: tray.labels()[1] == "Disconnect", what="the toggle item while connecting")
        self.assertEqual(tray.title(), "Tuq VPN")
        t.eventually(lambda: tray.title() == "Tuq VPN \u2014 \u2713", what="the check mark")
        tray.click(1)
        t.eventually(lambda: tray.title() == "Tuq VPN" and tray.labels()[1] == "Connect", what="disconnected")

    def test_show_and_quit(self):
        tray = self.start("--minimized")
        time.sleep(1)
        self.assertFalse(t.window_viewable("Tuq VPN"))
        tray.click(0)
        t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window shown by the menu")
        tray.click(2)
        self.assertEqual(self.client.wait(30), 0)

    def test_middle_click_shows_the_window(self):
        tray = self.start("--minimized")
        time.sleep(1)
        self.assertFalse(t.window_viewable("Tuq VPN"))
        tray.middle_click()
        t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window shown by a middle click")


if __name__ == "__main__":
    unittest.main(verbosity=2)
