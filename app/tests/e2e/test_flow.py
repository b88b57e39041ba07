"""The main road through the real client: a subscription added on the welcome screen from the
local test back end, its servers listed, a connection in the system-proxy mode through the
stand-in core (GSettings on its keyfile backend) and back."""
import os
import unittest

import tuq_e2e as t

HAVE_STAND_INS = bool(os.environ.get("TUQ_QA_BACKEND") and os.environ.get("TUQ_FAKE_XRAY"))
BODY = ("vless://6f7c1a36-2f55-4c7d-9f33-2a8e3c8b1f10@127.0.0.1:443?encryption=none&type=tcp#Flowland\n"
        "vless://6f7c1a36-2f55-4c7d-9f33-2a8e3c8b1f10@127.0.0.1:444?encryption=none&type=tcp#Secondland\n")


@unittest.skipUnless(HAVE_STAND_INS, "needs qa-backend and fake-xray")
class FlowTest(unittest.TestCase):
    def setUp(self):
        self.home = t.Home(state=t.state_doc(lang="en", mixed_port=t.free_port()),
                           cores={"xray": os.environ.get("TUQ_FAKE_XRAY", ""), "geoip.dat": "", "geosite.dat": ""})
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
            self.page.wait_text("Connected", limit=30)
        except AssertionError:
            raise AssertionError("not connected: %s" % self.home.log())
        t.eventually(lambda: "mode='manual'" in self.proxy_settings(), what="the system proxy set")
        self.page.screenshot("connected.png")

        self.page.click(".power")
        self.page.wait_text("Not connected", limit=30)
        t.eventually(lambda: "mode='manual'" not in self.proxy_settings(), what="the system proxy restored")
        self.assertIn("/__qa/sub/flow", [r["path"] for r in self.qa_requests()])

    def qa_requests(self):
        import json
        import urllib.request
        with urllib.request.urlopen("http://127.0.0.1:%d/__qa/requests" % self.qa.port, timeout=10) as r:
            return json.loads(r.read())["requests"]


if __name__ == "__main__":
    unittest.main(verbosity=2)
