"""The window and its web view: the page is told whether the window is shown and focused (it
stops its endless animations otherwise), and no WebKit process outlives the client, however
the client ends."""
import signal
import unittest

import tuq_e2e as t


def presence(page):
    return page.execute("return document.documentElement.dataset.window || ''")


class PresenceTest(t.PageTest):
    state = t.state_doc(lang="en", subscription=t.CANONICAL)
    servers = [t.server("srv-1", "Testland")]

    def wait(self, expected, what):
        t.eventually(lambda: presence(self.page) == expected, what="%s (%s)" % (what, expected))

    def test_the_page_follows_the_window(self):
        t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window shown")
        wid = t.find_window("Tuq VPN")[0]
        t.set_input_focus(wid)
        self.wait("active", "the window focused")
        t.set_input_focus(0)
        self.wait("inactive", "the focus elsewhere")
        t.set_input_focus(wid)
        self.wait("active", "the window focused again")

        t.click_close_button("Tuq VPN")
        t.eventually(lambda: not t.window_viewable("Tuq VPN"), what="the window hidden")
        self.wait("hidden", "hidden to the tray")
        self.assertEqual(t.run_client(self.home).returncode, 0)  # a second start shows it
        t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window shown again")
        t.set_input_focus(t.find_window("Tuq VPN")[0])
        self.wait("active", "shown again")

        # A page loaded anew is told at once.
        self.page.execute("location.reload()")
        t.eventually(lambda: self.page.execute("return document.readyState") == "complete", what="the reload")
        self.wait("active", "after a reload")


class LifetimeTest(unittest.TestCase):
    """Each way of ending the client leaves none of its WebKit processes behind."""

    def setUp(self):
        self.home = t.Home(state=t.state_doc(lang="en"))

    def tearDown(self):
        self.home.cleanup()

    def assert_none_left(self, webkit):
        self.assertTrue(webkit, "the client had no WebKit processes")
        t.eventually(lambda: not any(t.process_alive(p) for p in webkit), limit=30,
                     what="the WebKit processes %s ended" % webkit)

    def started(self):
        client = t.start_client(self.home)
        t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window shown")
        webkit = t.eventually(lambda: len(t.webkit_processes(client.pid)) >= 2 and t.webkit_processes(client.pid),
                              what="the web and network processes")
        return client, webkit

    def test_signals(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                client, webkit = self.started()
                client.send_signal(sig)
                client.wait(30)
                self.assert_none_left(webkit)

    def test_quit(self):
        driver = t.WebDriver(self.home)
        try:
            page = driver.session()
            t.eventually(lambda: page.execute("return document.readyState") == "complete", what="page load")
            client = driver.browsers()[0]
            webkit = t.webkit_processes(client)
            try:  # the answer may not come back before the process ends
                page.execute("window.webkit.messageHandlers.tuq.postMessage(arguments[0]); return true;",
                             '{"kind":"command","name":"quit_app","args":{}}')
            except t.WebDriverError:
                pass
            t.eventually(lambda: not t.process_alive(client), what="the client ended by Quit")
            self.assert_none_left(webkit)
        finally:
            driver.quit()


if __name__ == "__main__":
    unittest.main(verbosity=2)
