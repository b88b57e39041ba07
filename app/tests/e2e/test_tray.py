"""The tray icon over D-Bus, as a desktop panel sees it: the StatusNotifierItem's tooltip and
title, a left click that shows the window, its com.canonical.dbusmenu menu with the page's
labels, the toggle item's text while connecting and connected, the menu's items doing their
jobs, and one registration per appearance of the tray host."""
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

    def tooltip(self):
        icon, pixmaps, title, text = self.prop("ToolTip")
        return str(title)

    def left_click(self):
        self.item.Activate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)

    def middle_click(self):
        self.item.SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.home = None
        self.client = None
        self.folder = t.tempfile.mkdtemp(prefix="tuq-sni-")
        self.start_watcher("items")
        self.bus = dbus.SessionBus()

    def start_watcher(self, name):
        self.registry = os.path.join(self.folder, name)
        self.watcher = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "sni_watcher.py"),
                                         self.registry])
        t.eventually(lambda: os.path.exists(self.registry + ".ready"), what="the fake tray host")

    def registrations(self):
        if not os.path.exists(self.registry):
            return []
        with open(self.registry) as f:
            return f.read().splitlines()

    def tearDown(self):
        if self.client:
            if self.client.poll() not in (None, 0):
                sys.stderr.write("client ended with %s:\n%s\n" % (self.client.returncode, self.home.client_log()))
            t.stop(self.client)
        t.stop(self.watcher)
        t.shutil.rmtree(self.folder, ignore_errors=True)
        if self.home:
            self.home.cleanup()

    def start(self, *args, cores=None, servers=None, **env):
        port = t.free_port()
        self.home = t.Home(state=t.state_doc(lang="en", subscription=t.CANONICAL, mixed_port=port),
                           servers=servers if servers is not None else [t.server("srv-1", "Testland")], cores=cores)
        self.client = t.start_client(self.home, *args, **env)
        return Tray(self.bus, t.eventually(self.registrations, what="the tray icon registered")[0])

    def test_labels_from_the_page_and_the_plain_tooltip(self):
        tray = self.start()
        t.eventually(lambda: tray.labels() == ["Open Tuq VPN", "Connect", "Quit"], what="the page's labels")
        self.assertEqual(tray.title(), "Tuq VPN")
        self.assertEqual(tray.tooltip(), "Tuq VPN")
        self.assertEqual(str(tray.prop("Status")), "Active")
        self.assertEqual(str(tray.prop("IconName")), "tuq-vpn-tray")
        self.assertEqual(str(tray.prop("Id")), "tuq-vpn")
        self.assertEqual(str(tray.prop("Category")), "ApplicationStatus")
        self.assertFalse(bool(tray.prop("ItemIsMenu")))
        self.assertTrue(os.path.isfile(os.path.join(str(tray.prop("IconThemePath")), "tuq-vpn-tray.png")))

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
        self.assertEqual(tray.tooltip(), "Tuq VPN")
        t.eventually(lambda: tray.tooltip() == "Tuq VPN \u2014 \u2713", what="the check mark")
        self.assertEqual(tray.title(), "Tuq VPN \u2014 \u2713")
        tray.click(1)
        t.eventually(lambda: tray.tooltip() == "Tuq VPN" and tray.labels()[1] == "Connect", what="disconnected")
        self.assertEqual(tray.title(), "Tuq VPN")

    @unittest.skipUnless(FAKE_XRAY, "no stand-in core")
    def test_one_registration_per_tray_host(self):
        tray = self.start(cores={"xray": FAKE_XRAY})
        t.eventually(lambda: tray.labels() == ["Open Tuq VPN", "Connect", "Quit"], what="the page's labels")
        signals = os.path.join(self.folder, "signals")
        monitor = subprocess.Popen(["dbus-monitor", "--session", "type='signal',interface='%s'" % ITEM],
                                   stdout=open(signals, "w"), stderr=subprocess.DEVNULL)
        self.addCleanup(t.stop, monitor)

        def monitor_listens():
            subprocess.run(["dbus-send", "--session", "--type=signal", "/probe", ITEM + ".Probe"], check=True)
            return "member=Probe" in open(signals).read()
        t.eventually(monitor_listens, step=0.5, what="dbus-monitor")
        # Every round changes the menu twice and the tooltip twice.
        for _ in range(3):
            tray.click(1)
            t.eventually(lambda: tray.tooltip() == "Tuq VPN \u2014 \u2713", what="connected")
            tray.click(1)
            t.eventually(lambda: tray.tooltip() == "Tuq VPN" and tray.labels()[1] == "Connect", what="disconnected")
        self.assertEqual(len(self.registrations()), 1, self.registrations())
        # The host hears of each tooltip change (connected, then the plain name again).
        t.eventually(lambda: open(signals).read().count("member=NewToolTip") == 6, what="six NewToolTip signals")
        self.assertEqual(open(signals).read().count("member=NewTitle"), 6)

        # The host goes away and a new one starts: the item registers with it once.
        t.stop(self.watcher)
        self.start_watcher("items-again")
        again = Tray(self.bus, t.eventually(self.registrations, what="the tray icon registered again")[0])
        self.assertEqual(again.name, tray.name)
        t.eventually(lambda: again.labels() == ["Open Tuq VPN", "Connect", "Quit"], what="the same menu")
        again.click(1)
        t.eventually(lambda: again.tooltip() == "Tuq VPN \u2014 \u2713", what="connected")
        self.assertEqual(len(self.registrations()), 1, self.registrations())

    def test_show_and_quit(self):
        tray = self.start("--minimized")
        time.sleep(1)
        self.assertFalse(t.window_viewable("Tuq VPN"))
        tray.click(0)
        t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window shown by the menu")
        tray.click(2)
        self.assertEqual(self.client.wait(30), 0)

    def test_left_click_shows_the_window(self):
        tray = self.start("--minimized")
        time.sleep(1)
        self.assertFalse(t.window_viewable("Tuq VPN"))
        # Only the left click shows the window; the host opens the menu on a right click, and
        # the item never asks it to open the menu on a left click.
        tray.middle_click()
        time.sleep(1)
        self.assertFalse(t.window_viewable("Tuq VPN"))
        self.assertFalse(bool(tray.prop("ItemIsMenu")))
        tray.left_click()
        t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window shown by a left click")
        self.assertIsNone(self.client.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
