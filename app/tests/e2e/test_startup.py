"""The start-up options as a user gives them on the command line: "--add-sub" with a link the
client accepts (the subscription is fetched; the service's hosts do not answer in tests, so the
fetch ends with an error in the log) or refuses (nothing is fetched), then "--mode". The client
runs on after either and ends in order on SIGTERM."""
import re
import signal
import unittest

import tuq_e2e as t


class StartupOptionsTest(unittest.TestCase):
    def test_add_sub_then_mode(self):
        for link, fetched in ((t.CANONICAL, True), (t.LINK, True), ("https://evil.test/" + t.TOKEN, False),
                              ("not a link", False)):
            with self.subTest(link):
                home = t.Home(state=t.state_doc(lang="en", mode="proxy"))
                client = t.start_client(home, "--minimized", "--add-sub", link, "--mode", "tun")
                try:
                    # "--mode" is applied once "--add-sub" is done with.
                    t.eventually(lambda: client.poll() is not None or home.read_state()["settings"]["mode"] == "tun",
                                 limit=180, what="the mode from the command line saved")
                    self.assertIsNone(client.poll(), "the client ended with %s:\n%s"
                                      % (client.returncode, home.client_log()))
                    log = home.log()
                    if fetched:
                        self.assertRegex(log, re.compile(r"^\d+ sub https://%s: " % re.escape(t.SUB_HOST), re.M))
                        self.assertRegex(log, re.compile(r"^\d+ --add-sub: \S", re.M))
                    else:
                        self.assertNotIn("--add-sub", log)
                    self.assertIsNone(home.read_state().get("subscription"))
                    client.send_signal(signal.SIGTERM)
                    self.assertEqual(client.wait(60), 0, home.client_log())
                finally:
                    t.stop(client)
                    home.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
