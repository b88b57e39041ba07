"""The window and its web view: the page is told whether the window is shown and focused (it
stops its endless animations otherwise), and no WebKit process outlives the client, however
the client ends."""
import json
import os
import signal
import stat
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


class DataFolderTest(unittest.TestCase):
    """What the web view stores goes under the data folder (the data home's folder of the
    application), and whatever makes it there, WebKit's processes included, it is the user's
    alone: folders 0700, files 0600, under a umask of 022, while the client runs and after."""

    def setUp(self):
        self.home = t.Home()
        # The data folder where it is without TUQ_DATA_DIR, with the web view's folder in it.
        self.home.data = os.path.join(self.home.root, "share", t.APP_ID)
        os.makedirs(self.home.data)
        with open(os.path.join(self.home.data, "state.json"), "w") as f:
            json.dump(t.state_doc(lang="en"), f)

    def tearDown(self):
        self.home.cleanup()

    def wrong_modes(self):
        """Every entry that is neither a link, a folder of 0700 nor anything else of 0600."""
        wrong = []
        for top, _, files in os.walk(self.home.data):  # each folder is a top once; links are not walked
            for path in [top] + [os.path.join(top, name) for name in files]:
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode):
                    continue
                want = 0o700 if stat.S_ISDIR(st.st_mode) else 0o600
                if stat.S_IMODE(st.st_mode) != want:
                    wrong.append("%s %o" % (os.path.relpath(path, self.home.root), stat.S_IMODE(st.st_mode)))
        return wrong

    def test_everything_under_the_data_folder_is_private(self):
        webview = os.path.join(self.home.data, "webview")
        old = os.umask(0o022)
        try:
            client = t.start_client(self.home)
        finally:
            os.umask(old)
        try:
            t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window shown")
            t.eventually(lambda: len(t.webkit_processes(client.pid)) >= 2, what="the web and network processes")
            # Made by WebKit's own processes, one of them two levels down.
            for folder in ("mediakeys/v1", "storage"):
                t.eventually(lambda: os.path.isdir(os.path.join(webview, folder)), what="webview/" + folder)
            self.assertEqual(self.wrong_modes(), [], "while the client runs")
        finally:
            t.stop(client)
        self.assertEqual(self.wrong_modes(), [], "after the client ended")

    def test_a_data_folder_behind_a_link_with_fifos_under_its_names(self):
        """The data folder moved to another disk and reached through a link, with fifos where
        the log and the temporary state file go: the client starts, writes files of its own
        there and makes the folder the link names private."""
        moved = os.path.join(self.home.root, "other-disk", "data")
        os.makedirs(os.path.dirname(moved))
        os.rename(self.home.data, moved)
        os.symlink(moved, self.home.data)
        for name in ("app.log", "state.tmp"):
            os.mkfifo(os.path.join(moved, name), 0o666)
        os.chmod(moved, 0o755)
        os.chmod(os.path.join(moved, "state.json"), 0o644)
        client = t.start_client(self.home)
        try:
            t.eventually(lambda: t.window_viewable("Tuq VPN"), what="the window shown")
            # Plain files before anything reads them: a fifo would hold the reader.
            for name in ("app.log", "state.json"):
                self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(moved, name)).st_mode), name)
            self.assertFalse(os.path.lexists(os.path.join(moved, "state.tmp")))
            self.assertIn(" start ", self.home.log())
            self.assertTrue(os.path.islink(self.home.data))
            self.assertEqual(stat.S_IMODE(os.stat(moved).st_mode), 0o700)
            self.assertEqual(self.wrong_modes(), [])
        finally:
            t.stop(client)


if __name__ == "__main__":
    unittest.main(verbosity=2)
