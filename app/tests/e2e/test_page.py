"""The real client driven by WebKitWebDriver: the page comes from the embedded assets under
the content security policy, shows the snapshot, and the bridge answers with the shell's own
error texts."""
import http.server
import json
import os
import threading
import unittest

import tuq_e2e as t

CSP = ("default-src 'self'; img-src 'self' data:; font-src 'self' data:; style-src 'self' 'unsafe-inline'; "
       "connect-src 'self' https://%s https://%s" % (t.WEB_HOST, t.WEB_ORIGIN_HOST))


class Recorder(http.server.BaseHTTPRequestHandler):
    hits = []

    def do_GET(self):
        Recorder.hits.append(self.path)
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(b"hello")

    def log_message(self, *args):
        pass


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = t.Home(state=t.state_doc(lang="en", subscription=t.CANONICAL),
                          servers=[t.server("srv-1", "Testland"), t.server("srv-2", "Otherland")])
        cls.driver = t.WebDriver(cls.home)
        cls.page = cls.driver.session()
        t.eventually(lambda: cls.page.execute("return document.readyState") == "complete", what="page load")
        cls.page.wait_text("Testland")

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        cls.driver.quit()
        cls.home.cleanup()

    def test_page_comes_from_the_embedded_assets(self):
        self.assertEqual(self.page.url(), t.PAGE_URL)
        self.assertEqual(self.page.title(), "Tuq VPN")
        resources = self.page.execute(
            "return [...document.querySelectorAll('script[src], link[href]')].map(e => e.src || e.href)"
            ".filter(u => !u.startsWith('data:'));")
        self.assertGreaterEqual(len(resources), 2)
        for name in resources:
            self.assertTrue(name.startswith("tuq-app://main/assets/"), name)
        sheets = self.page.execute("return [...document.styleSheets].map(s => s.cssRules.length);")
        self.assertTrue(sheets and all(n > 0 for n in sheets), sheets)

    def test_every_answer_carries_the_policy(self):
        for path in ["/index.html", "/assets/does-not-exist.js"]:
            got = self.page.execute_async(
                "const done = arguments[1];"
                "fetch(arguments[0]).then(r => done([r.status, r.headers.get('content-security-policy'),"
                " r.headers.get('content-type')]), e => done(String(e)));", path)
            self.assertEqual(got[1], CSP, path)
        self.assertEqual(got[0], 404)

    def test_policy_refuses_other_hosts_and_inline_scripts(self):
        server = http.server.HTTPServer(("127.0.0.1", 0), Recorder)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            url = "http://127.0.0.1:%d/probe" % server.server_port
            got = self.page.execute_async("""
                const [url, done] = arguments;
                const seen = [];
                document.addEventListener('securitypolicyviolation', e => seen.push(e.effectiveDirective));
                const s = document.createElement('script');
                s.textContent = 'window.__inline_ran = true;';
                document.body.appendChild(s);
                fetch(url).then(() => 'fetched', e => 'refused: ' + e).then(result =>
                  setTimeout(() => done({result, seen, inline: window.__inline_ran === true}), 300));
            """, url)
            self.assertTrue(got["result"].startswith("refused"), got)
            self.assertFalse(got["inline"])
            self.assertIn("connect-src", got["seen"])
            self.assertTrue(any(d.startswith("script-src") for d in got["seen"]), got["seen"])
            self.assertEqual(Recorder.hits, [])
        finally:
            server.shutdown()

    def test_snapshot_is_shown(self):
        snap = self.page.bridge("command", "snapshot")
        self.assertTrue(snap["ok"])
        value = snap["value"]
        self.assertEqual(value["version"], "2.0.12")
        self.assertEqual([s["name"] for s in value["servers"]], ["Testland", "Otherland"])
        self.assertEqual(value["subscription"]["url"], t.CANONICAL)
        text = self.page.text()
        self.assertIn("Testland", text)
        self.assertIn("Not connected", text)
        shot = self.page.screenshot("home.png")
        self.assertGreater(os.path.getsize(shot), 1000)

    def test_window_size(self):
        self.assertEqual(self.page.execute("return [window.innerWidth, window.innerHeight];"), [420, 760])

    def test_unknown_command_and_invalid_arguments(self):
        self.assertEqual(self.page.bridge("command", "update_chek"),
                         {"ok": False, "error": "command update_chek not found"})
        self.assertEqual(self.page.bridge("command", "Snapshot"), {"ok": False, "error": "command Snapshot not found"})
        self.assertEqual(self.page.bridge("command", "select_server", {}), {
            "ok": False,
            "error": "invalid args `id` for command `select_server`: command select_server missing required key id"})
        self.assertEqual(self.page.bridge("command", "select_server", {"id": 7}), {
            "ok": False,
            "error": "invalid args `id` for command `select_server`: invalid type: integer `7`, expected a string"})
        # A request that is not a JSON text of the three keys.
        raw = self.page.execute_async(
            "const done = arguments[0];"
            "window.webkit.messageHandlers.tuq.postMessage('{\"kind\":1}').then(done, e => done('rejected'));")
        self.assertEqual(json.loads(raw), {"ok": False, "error": "bridge: bad request"})

    def test_key_order_survives_the_bridge(self):
        got = self.page.bridge("command", "find_link", {"text": "x " + t.CANONICAL})
        self.assertEqual(got, {"ok": True, "value": t.CANONICAL})
        raw = self.page.execute_async(
            "const done = arguments[0];"
            "window.webkit.messageHandlers.tuq.postMessage(JSON.stringify({kind:'command',name:'snapshot',args:{}}))"
            ".then(done);")
        self.assertTrue(raw.startswith('{"ok":true,"value":{"version":"2.0.12","platform":'), raw[:80])

    def test_refused_facility_calls_reject(self):
        data = self.page.bridge("command", "data_dir")["value"]
        self.assertEqual(data, self.home.data)
        cases = [
            ("opener.open_url", {"url": "file:///etc/passwd"}, "Not allowed to open url file:///etc/passwd"),
            ("opener.open_url", {"url": "javascript:alert(1)"}, "Not allowed to open url javascript:alert(1)"),
            ("opener.open_path", {"path": "/etc"}, "Not allowed to open path /etc"),
            ("opener.open_path", {"path": os.path.join(data, "run")}, "Not allowed to open path " + data + "/run"),
            ("fs.read_file", {"path": "/etc/passwd"}, "command fs.read_file not found"),
            ("process.exit", {}, "command process.exit not found"),
        ]
        for name, args, error in cases:
            self.assertEqual(self.page.bridge("facility", name, args), {"ok": False, "error": error}, name)
        # The page's own channel module rejects its promise with that text.
        channel = [n for n in os.listdir(os.path.join(t.WEB_DIST, "assets")) if n.startswith("channel-")][0]
        got = self.page.execute_async(
            "const [href, done] = arguments;"
            "import(href).then(m => m.call('facility', 'opener.open_url', {url: 'file:///etc/passwd'}))"
            ".then(() => done('resolved'), e => done('rejected: ' + e));", "/assets/" + channel)
        self.assertEqual(got, "rejected: Not allowed to open url file:///etc/passwd")

    def test_facilities_answer(self):
        self.assertEqual(self.page.bridge("facility", "notification.is_permission_granted"), {"ok": True, "value": True})
        self.assertEqual(self.page.bridge("facility", "notification.request_permission"),
                         {"ok": True, "value": "granted"})
        self.assertEqual(self.page.bridge("facility", "clipboard.write_text", {"text": "key " + t.CANONICAL}),
                         {"ok": True, "value": None})
        self.assertEqual(self.page.bridge("facility", "clipboard.read_text"),
                         {"ok": True, "value": "key " + t.CANONICAL})
        self.assertEqual(self.page.bridge("facility", "autostart.is_enabled"), {"ok": True, "value": False})
        self.assertEqual(self.page.bridge("facility", "autostart.enable"), {"ok": True, "value": None})
        entry = os.path.join(self.home.root, "config", "autostart", "tuq-vpn.desktop")
        with open(entry) as f:
            self.assertIn('Exec="%s" --minimized\n' % os.path.realpath(t.EXE), f.read())
        self.assertEqual(self.page.bridge("facility", "autostart.is_enabled"), {"ok": True, "value": True})
        self.assertEqual(self.page.bridge("facility", "autostart.disable"), {"ok": True, "value": None})
        self.assertFalse(os.path.exists(entry))


if __name__ == "__main__":
    unittest.main(verbosity=2)
