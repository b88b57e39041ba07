"""Every way the desktop ends the client runs the orderly quit: SIGTERM, SIGINT, SIGHUP (also a
second signal while the quit runs) and the session's end. Connected in the system-proxy mode
(GSettings on its keyfile backend, the stand-in core), the client then restores the proxy, ends
its core and exits with 0. A lost X display restores the proxy and ends the core as well."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

import dbus

import tuq_e2e as t

FAKE_XRAY = os.environ.get("TUQ_FAKE_XRAY", "")


@unittest.skipUnless(FAKE_XRAY, "no stand-in core")
class ExitTest(unittest.TestCase):
    def setUp(self):
        self.client = None
        self.session = None
        self.new_home()

    def new_home(self):
        """A data folder and homes of their own, connected settings in the system-proxy mode."""
        self.home = t.Home(state=t.state_doc(lang="en", subscription=t.CANONICAL, mode="proxy",
                                             mixed_port=t.free_port()),
                           servers=[t.server("srv-1", "Testland")],
                           cores={"xray": FAKE_XRAY, "geoip.dat": "", "geosite.dat": ""})
        self.record = os.path.join(self.home.root, "xray-starts")

    def tearDown(self):
        if self.client:
            t.stop(self.client)
        if self.session:
            t.stop(self.session)
        self.home.cleanup()

    def proxy_settings(self):
        try:
            with open(os.path.join(self.home.root, "config", "glib-2.0", "settings", "keyfile")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def connect(self, **env):
        self.client = t.start_client(self.home, "--minimized", "--connect", FAKE_XRAY_RECORD=self.record, **env)
        try:
            t.eventually(lambda: "mode='manual'" in self.proxy_settings(), what="the system proxy set")
        except AssertionError:
            raise AssertionError("not connected: %s\n%s" % (self.home.log(), self.home.client_log()))
        with open(self.record) as f:
            self.core_pid = json.loads(f.read().splitlines()[-1])["pid"]
        self.assertTrue(t.process_alive(self.core_pid))

    def assert_orderly_exit(self, code=0):
        self.assertEqual(self.client.wait(60), code, self.home.client_log())
        settings = self.proxy_settings()
        self.assertNotIn("mode='manual'", settings)
        self.assertIn("mode='none'", settings, self.home.client_log())
        self.assertFalse(os.path.exists(os.path.join(self.home.data, "run", "proxy_backup.json")))
        t.eventually(lambda: not t.process_alive(self.core_pid), what="the core ended")

    def test_signals(self):
        for name, signals in (("TERM", [signal.SIGTERM]), ("INT", [signal.SIGINT]), ("HUP", [signal.SIGHUP]),
                              ("TERM twice", [signal.SIGTERM, signal.SIGTERM])):
            with self.subTest(name):
                try:
                    self.connect()
                    for number in signals:
                        self.client.send_signal(number)
                    self.assert_orderly_exit()
                finally:  # each case starts afresh: no client, proxy settings or data left over
                    t.stop(self.client)
                    self.client = None
                    self.home.cleanup()
                    self.new_home()

    def end_session(self, signal_name):
        registry = os.path.join(self.home.root, "session-clients")
        self.session = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__),
                                                                      "session_manager.py"), registry])
        t.eventually(lambda: os.path.exists(registry + ".ready"), what="the stand-in session manager")
        self.connect()
        t.eventually(lambda: os.path.exists(registry) and (t.APP_ID + " ") in open(registry).read(),
                     what="the client registered with the session")
        control = dbus.SessionBus().get_object("org.gnome.SessionManager", "/Control")
        control.Emit(t.APP_ID, signal_name, dbus_interface="org.tuqvpn.Test")
        self.assert_orderly_exit()
        responses = [str(r) for r in control.Responses(dbus_interface="org.tuqvpn.Test")]
        self.assertIn("True ", responses)  # the session may end
        self.assertNotIn("False ", responses)

    # A session manager asks first (QueryEndSession), then ends the session (EndSession).
    def test_session_end_query(self):
        self.end_session("QueryEndSession")

    def test_session_end(self):
        self.end_session("EndSession")

    def test_display_lost(self):
        # A display of its own that the test can take away.
        read, write = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x900x24",
                                   "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        self.addCleanup(t.stop, server)
        os.close(write)
        with os.fdopen(read) as f:
            display = ":" + f.readline().strip()
        self.connect(DISPLAY=display)
        server.terminate()
        self.assert_orderly_exit(code=1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
