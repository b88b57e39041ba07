"""Single instance: a second start hands its arguments to the running client and ends. A
zedada:// link reaches the page as "tuq://link" (and stays pending); a start without a link
brings the window forward; "--minimized" keeps the window hidden."""
import os
import resource
import subprocess
import time
import unittest

import tuq_e2e as t


class WindowTest(unittest.TestCase):
    """The client started directly; the window is looked at on the X display."""

    def setUp(self):
        self.home = t.Home(state=t.state_doc(lang="en"))

    def tearDown(self):
        t.stop(self.client)
        self.home.cleanup()

    def test_minimized_stays_hidden_until_a_second_start(self):
        self.client = t.start_client(self.home, "--minimized")
        t.eventually(t.client_registered, what="the client on the session bus")
        time.sleep(2)
        self.assertFalse(t.window_viewable("Tuq VPN"))
        self.assertIsNone(self.client.poll())
        second = t.run_client(self.home)
        self.assertEqual(second.returncode, 0, second.stderr)
        t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window shown")
        self.assertIsNone(self.client.poll())

    def test_close_button_hides_the_window_with_close_to_tray(self):
        self.client = t.start_client(self.home)
        t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window shown")
        t.click_close_button("Tuq VPN")
        t.eventually(lambda: not t.window_viewable("Tuq VPN"), what="the window hidden")
        time.sleep(1)
        self.assertIsNone(self.client.poll())
        self.assertEqual(t.run_client(self.home).returncode, 0)
        t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window shown again")

    def test_the_client_raises_its_soft_file_limit(self):
        # A desktop session's soft limit, below the hard one: each probe of a latency test holds
        # a socket, so the client raises its own, as far as the hard limit.
        def session_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        out = open(os.path.join(self.home.root, "client.log"), "ab")
        self.client = subprocess.Popen([t.EXE], env=self.home.env(), stdout=out, stderr=subprocess.STDOUT,
                                       preexec_fn=session_limit)
        t.eventually(t.client_registered, what="the client on the session bus")
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]

        def soft_limit():
            with open("/proc/%d/limits" % self.client.pid) as f:
                line = [l for l in f if l.startswith("Max open files")][0]
            return int(line.split()[3])
        self.assertEqual(soft_limit(), hard)

    def test_close_button_quits_without_close_to_tray(self):
        self.home = t.Home(state=t.state_doc(lang="en", close_to_tray=False))
        self.client = t.start_client(self.home)
        t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window shown")
        t.click_close_button("Tuq VPN")
        self.assertEqual(self.client.wait(30), 0)
        self.assertFalse(t.client_registered())


class SecondStartTest(t.PageTest):
    def test_link_reaches_the_running_client(self):
        self.page.wait_text("Welcome to Tuq VPN")
        self.page.record_events()
        second = t.run_client(self.home, t.LINK)
        self.assertEqual(second.returncode, 0, second.stderr)
        # Once through the deep-link facility's announcement, once through the argument rule.
        t.eventually(lambda: len(self.page.events("tuq://link")) == 2, what="two link events")
        self.assertEqual([e["payload"] for e in self.page.events("tuq://link")], [t.CANONICAL, t.CANONICAL])
        self.page.wait_text("Add subscription?")
        self.page.screenshot("link-dialog.png")
        # The pending link stays for a page loaded later.
        self.assertEqual(self.page.bridge("command", "take_pending_link"), {"ok": True, "value": t.CANONICAL})
        self.assertEqual(self.page.bridge("command", "take_pending_link"), {"ok": True, "value": None})

    def test_link_after_an_option_imports_nothing(self):
        self.page.wait_text("Welcome to Tuq VPN")
        self.page.record_events()
        second = t.run_client(self.home, "--add-sub", t.LINK)
        self.assertEqual(second.returncode, 0, second.stderr)
        time.sleep(1.5)
        self.assertEqual(self.page.events("tuq://link"), [])
        self.assertEqual(self.page.bridge("command", "take_pending_link"), {"ok": True, "value": None})


class HelperModeTest(unittest.TestCase):
    def test_tun_helper_touches_no_desktop(self):
        # No display and no session bus: the helper mode must not need either.
        for args in (["--tun-helper"], ["--minimized", "--tun-helper", "1"]):
            r = subprocess.run([t.EXE, *args], env={"PATH": "/usr/bin:/bin"}, capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, b"")
            self.assertEqual(r.stderr, b"")


class RestartTest(unittest.TestCase):
    def test_restart_starts_the_same_program_again(self):
        home = t.Home(state=t.state_doc(lang="en"))
        driver = t.WebDriver(home)
        try:
            page = driver.session("--minimized")
            t.eventually(lambda: page.execute("return document.readyState") == "complete", what="page load")
            clients = driver.browsers()
            self.assertEqual(len(clients), 1)
            # No answer comes back: the page goes away with the process image, and the driver
            # may lose its connection before the script returns.
            try:
                page.execute("window.webkit.messageHandlers.tuq.postMessage(arguments[0]); return true;",
                             '{"kind":"facility","name":"process.restart","args":{}}')
            except t.WebDriverError:
                pass
            t.eventually(lambda: home.log().count(" start 2.0.12 ") == 2, what="the second start")
            t.eventually(t.client_registered, what="the restarted client on the bus")
            self.assertTrue(t.process_alive(clients[0]))
            with open("/proc/%d/cmdline" % clients[0], "rb") as f:
                self.assertEqual(f.read().split(b"\0")[1:2], [b"--minimized"])  # the same arguments
            self.assertFalse(t.window_viewable("Tuq VPN"))
        finally:
            for pid in driver.browsers():
                t.end_process(pid)
            driver.quit()
            home.cleanup()


class FirstStartLinkTest(unittest.TestCase):
    def test_link_on_the_first_start_waits_for_the_page(self):
        home = t.Home(state=t.state_doc(lang="en"))
        driver = t.WebDriver(home)
        try:
            page = driver.session(t.LINK)
            # The page took it with take_pending_link when it loaded; no event was needed.
            page.wait_text("Add subscription?")
            self.assertEqual(page.bridge("command", "take_pending_link"), {"ok": True, "value": None})
            page.close()
        finally:
            driver.quit()
            home.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
