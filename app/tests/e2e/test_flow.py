"""The main road through the real client: a subscription added on the welcome screen from the
local test back end, its servers listed, a connection in the system-proxy mode through the
stand-in core (GSettings on its keyfile backend) and back."""
import os
import re
import subprocess
import unittest

import tuq_e2e as t

HAVE_STAND_INS = bool(os.environ.get("TUQ_QA_BACKEND") and os.environ.get("TUQ_FAKE_XRAY"))
BODY = ("vless://6f7c1a36-2f55-4c7d-9f33-2a8e3c8b1f10@127.0.0.1:443?encryption=none&type=tcp#Flowland\n"
        "vless://6f7c1a36-2f55-4c7d-9f33-2a8e3c8b1f10@127.0.0.1:444?encryption=none&type=tcp#Secondland\n")


@unittest.skipUnless(HAVE_STAND_INS, "needs qa-backend and fake-xray")
class FlowTest(unittest.TestCase):
    def setUp(self):
        self.home = t.Home(state=t.state_doc(lang="en", mixed_port=t.free_port()),
                           cores={"xray": os.environ.get("TUQ_FAKE_XRAY", ""), "geoip.dat": "", "geosite.dat": "",
                                  "sing-box": os.environ.get("TUQ_FAKE_SINGBOX", "")})
        self.qa = t.QaBackend(self.home)
        self.qa.rules({"path": "/__qa/sub/flow", "status": 200, "body": BODY,
                       "headers": [["profile-title", "QA plan"]]})
        self.driver = t.WebDriver(self.home, TUQ_QA_API=self.qa.api)
        self.page = self.driver.session()

    def tearDown(self):
        self.page.close()
        self.driver.quit()
        self.qa.stop()
        self.home.cleanup()

    def proxy_settings(self):
        path = os.path.join(self.home.root, "config", "glib-2.0", "settings", "keyfile")
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_add_connect_disconnect(self):
        self.page.wait_text("Welcome to Tuq VPN")
        self.page.type_into(".welcome-form input", self.qa.sub_url("flow"))
        self.page.click(".welcome-form button[type=submit]")
        self.page.wait_text("Flowland")
        self.page.wait_text("Not connected")

        self.page.click_text("nav.tabs button", "Servers")
        self.page.wait_text("Secondland")
        rows = self.page.execute("return [...document.querySelectorAll('.server-row')].map(r => r.innerText);")
        self.assertEqual(len(rows), 2, rows)
        self.page.screenshot("servers.png")
        self.page.click_text("nav.tabs button", "Home")
        self.page.wait_text("Tap to connect")

        self.page.click(".power")
        try:
            self.page.wait_text("Connected")
        except AssertionError:
            raise AssertionError("not connected: %s" % self.home.log())
        t.eventually(lambda: "mode='manual'" in self.proxy_settings(), what="the system proxy set")
        self.page.screenshot("connected.png")

        self.page.click(".power")
        self.page.wait_text("Not connected")
        t.eventually(lambda: "mode='manual'" not in self.proxy_settings(), what="the system proxy restored")
        self.assertIn("/__qa/sub/flow", [r["path"] for r in self.qa_requests()])

    def gsettings(self, *args):
        return subprocess.run(["gsettings", *args], env=self.home.env(), check=True, timeout=30,
                              capture_output=True, text=True).stdout.strip()

    def proxy_now(self):
        """mode, the http child's host and port, ignore-hosts; and that the file is sound."""
        text = self.proxy_settings()
        for line in text.splitlines():
            if line.startswith("["):
                self.assertRegex(line, r"^\[[A-Za-z0-9/._-]+\]$", "a broken group in the keyfile:\n" + text)
        return (self.gsettings("get", "org.gnome.system.proxy", "mode"),
                self.gsettings("get", "org.gnome.system.proxy.http", "host"),
                self.gsettings("get", "org.gnome.system.proxy.http", "port"),
                self.gsettings("get", "org.gnome.system.proxy", "ignore-hosts"))

    def commands(self, *names, args=None):
        """Sends the commands from the page all at once and waits for every answer (polled, so
        that a slow machine meets no script time-out)."""
        self.page.execute(
            "window.__answers = [];"
            "arguments[0].forEach((name, i) => window.webkit.messageHandlers.tuq.postMessage("
            "  JSON.stringify({kind: 'command', name, args: arguments[1]}))"
            "  .then(r => { window.__answers[i] = JSON.parse(r); }, e => { window.__answers[i] = String(e); }));",
            list(names), args or {})
        return t.eventually(lambda: self.page.execute(
            "const a = window.__answers; return a.filter(x => x !== undefined).length === arguments[0] ? a : null;",
            len(names)), what="answers to %s" % (names,))

    def test_many_rounds_in_the_system_proxy_mode_always_put_the_users_proxy_back(self):
        self.page.wait_text("Welcome to Tuq VPN")
        self.page.type_into(".welcome-form input", self.qa.sub_url("flow"))
        self.page.click(".welcome-form button[type=submit]")
        self.page.wait_text("Tap to connect")
        # The user's own proxy, written by another program while the client runs.
        self.gsettings("set", "org.gnome.system.proxy.http", "host", "10.0.0.5")
        self.gsettings("set", "org.gnome.system.proxy.http", "port", "3128")
        self.gsettings("set", "org.gnome.system.proxy", "ignore-hosts", "['intranet']")
        self.gsettings("set", "org.gnome.system.proxy", "mode", "manual")
        users = ("'manual'", "'10.0.0.5'", "3128", "['intranet']")
        self.assertEqual(self.proxy_now(), users)

        ok = {"ok": True, "value": None}
        for n in range(20):
            self.assertEqual(self.commands("connect"), [ok], "round %d: %s" % (n, self.home.log()))
            mode, host, _, _ = self.proxy_now()
            self.assertEqual((mode, host), ("'manual'", "'127.0.0.1'"), "round %d" % n)
            self.assertEqual(self.commands("disconnect"), [ok], "round %d" % n)
            self.assertEqual(self.proxy_now(), users, "round %d" % n)

        for burst in range(3):
            replies = self.commands(*["disconnect" if i % 2 else "connect" for i in range(20)])
            self.assertEqual(len(replies), 20, "burst %d: %s" % (burst, replies))
            self.assertEqual(self.commands("disconnect"), [ok])
            self.assertEqual(self.proxy_now(), users, "burst %d: %s" % (burst, self.home.log()))
        self.assertFalse(os.path.exists(os.path.join(self.home.data, "run", "proxy_backup.json")))
        self.assertNotIn("connect failed", self.home.log())

    @unittest.skipUnless(os.environ.get("TUQ_FAKE_SINGBOX"), "needs fake-sing-box")
    def test_latency_refresh_and_both_modes(self):
        self.page.wait_text("Welcome to Tuq VPN")
        self.page.type_into(".welcome-form input", self.qa.sub_url("flow"))
        self.page.click(".welcome-form button[type=submit]")
        self.page.wait_text("Tap to connect")
        ok = {"ok": True, "value": None}

        self.assertEqual(self.commands("ping_all"), [ok], self.home.log())
        pings = self.home.read_state().get("pings", {})
        self.assertEqual(len(pings), 2, pings)
        self.assertEqual(self.commands("refresh_subscription"), [ok], self.home.log())
        self.assertEqual([r["path"] for r in self.qa_requests()].count("/__qa/sub/flow"), 2)

        self.assertEqual(self.commands("connect"), [ok], self.home.log())
        self.assertEqual(self.commands("disconnect"), [ok], self.home.log())

        self.assertEqual(self.commands("set_settings", args={"patch": {"mode": "tun"}}), [ok])
        replies = self.commands("connect")
        if os.geteuid() == 0:
            # As root the helper is started directly, with the stand-in sing-box (which changes
            # nothing on the machine).
            self.assertEqual(replies, [ok], self.home.log())
            self.assertEqual(self.commands("disconnect"), [ok], self.home.log())
        else:
            # Elsewhere the start goes through pkexec, whose password nobody gives in a test.
            self.assertEqual(replies[0]["ok"], False, replies)
        self.assertNotIn("mode='manual'", self.proxy_settings())

    def qa_requests(self):
        import json
        import urllib.request
        with urllib.request.urlopen("http://127.0.0.1:%d/__qa/requests" % self.qa.port, timeout=10) as r:
            return json.loads(r.read())["requests"]


if __name__ == "__main__":
    unittest.main(verbosity=2)
