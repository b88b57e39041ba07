"""Shared pieces of the end-to-end tests: a private data folder and homes, the client started
directly or through WebKitWebDriver, a small WebDriver client, and waiting with a limit.

The tests run inside `dbus-run-session -- xvfb-run`, so every process started here shares one
private session bus and one virtual display."""
import ctypes
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import zlib

EXE = os.environ["TUQ_EXE"]
WEBDRIVER = os.environ.get("TUQ_WEBDRIVER", "WebKitWebDriver")
OUT = os.environ.get("TUQ_E2E_OUT", os.path.join(tempfile.gettempdir(), "tuq-e2e"))
SUB_HOST = os.environ.get("TUQ_SUB_HOST_PRIMARY", "sub.example.invalid")
WEB_HOST = os.environ.get("TUQ_WEB_HOST", "www.example.invalid")
WEB_ORIGIN_HOST = os.environ.get("TUQ_WEB_ORIGIN_HOST", "origin.example.invalid")
WEB_DIST = os.environ.get("TUQ_WEB_DIST", "")
APP_ID = os.environ.get("TUQ_APP_ID", "org.tuqvpn.client")
PAGE_URL = "tuq-app://main/index.html"

TOKEN = "AbCdEf123_-x"
CANONICAL = "https://%s/%s" % (SUB_HOST, TOKEN)
LINK = "zedada://add/" + CANONICAL


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(check, limit=90.0, step=0.1, what="condition"):
    """Polls `check` until it returns something true; fails after `limit` seconds."""
    end = time.monotonic() + limit
    last = None
    while time.monotonic() < end:
        try:
            last = check()
            if last:
                return last
        except Exception as e:  # the page may not be there yet
            last = e
        time.sleep(step)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


class Home:
    """Temporary data folder, XDG homes and cores folder for one client."""

    def __init__(self, state=None, servers=None, cores=None):
        self.root = tempfile.mkdtemp(prefix="tuq-e2e-")
        self.data = os.path.join(self.root, "data")
        self.cores = os.path.join(self.root, "cores")
        for d in ("data", "config", "share", "cache", "cores", "runtime"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        os.chmod(os.path.join(self.root, "runtime"), 0o700)
        if state is not None:
            with open(os.path.join(self.data, "state.json"), "w") as f:
                json.dump(state, f, indent=2, ensure_ascii=False)
        if servers is not None:
            with open(os.path.join(self.data, "servers.json"), "w") as f:
                json.dump(servers, f, separators=(",", ":"), ensure_ascii=False)
        for name, target in (cores or {}).items():
            path = os.path.join(self.cores, name)
            if target and os.path.isfile(target) and os.access(target, os.X_OK):
                os.symlink(target, path)
            else:  # a script text
                with open(path, "w") as f:
                    f.write(target)
                os.chmod(path, 0o755)

    def env(self, **extra):
        env = dict(os.environ)
        env.update({
            "TUQ_DATA_DIR": self.data,
            "TUQ_CORES_DIR": self.cores,
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_DATA_HOME": os.path.join(self.root, "share"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "GSETTINGS_BACKEND": "keyfile",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        })
        env.pop("TUQ_AUTOMATION", None)
        env.update(extra)
        return env

    def log(self):
        try:
            with open(os.path.join(self.data, "app.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def client_log(self, tail=4000):
        """The end of what the directly started client wrote on its standard output and error."""
        try:
            with open(os.path.join(self.root, "client.log"), encoding="utf-8", errors="replace") as f:
                return f.read()[-tail:]
        except FileNotFoundError:
            return ""

    def read_state(self):
        with open(os.path.join(self.data, "state.json"), encoding="utf-8") as f:
            return json.load(f)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def state_doc(lang="en", subscription=None, **settings):
    doc = {"settings": {"lang": lang, "theme": "", "close_to_tray": True}}
    doc["settings"].update(settings)
    if subscription:
        doc["subscription"] = {"url": subscription, "meta": {"expire_notice": False, "device_limit_reached": False},
                               "updated_at": int(time.time()), "notice": [], "last_error": None}
    return doc


def server(id_, name, port=443):
    return {
        "id": id_, "name": name, "flag": "", "description": "", "group": "countries", "protocol": "vless",
        "balancer": False,
        "config": {"outbounds": [{"protocol": "vless", "tag": "proxy", "settings": {"vnext": [
            {"address": "127.0.0.1", "port": port, "users": [{"id": "6f7c1a36-2f55-4c7d-9f33-2a8e3c8b1f10",
                                                              "encryption": "none"}]}]}}]},
    }


def find_window(title, min_width=300):
    """The X window of that title and at least that width (not the tray's stand-in icon), as
    (id, viewable); None when there is none."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        parts = line.split()
        if len(parts) < 2 or not parts[0].startswith("0x") or ('"%s"' % title) not in line:
            continue
        info = subprocess.run(["xwininfo", "-id", parts[0]], capture_output=True, text=True).stdout
        width = [l for l in info.splitlines() if l.strip().startswith("Width:")]
        if width and int(width[0].split()[1]) >= min_width:
            return int(parts[0], 16), "Map State: IsViewable" in info
    return None


def window_viewable(title):
    found = find_window(title)
    return bool(found and found[1])


def xlib():
    """libX11 through ctypes, with the few calls used here declared."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


def click_close_button(title):
    """What a window manager sends when the window's close button is clicked:
    WM_PROTOCOLS / WM_DELETE_WINDOW."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    # Looked up again: under load one listing of the window tree can come back without it.
    wid = eventually(lambda: find_window(title), what="the window %r" % title)[0]
    x = xlib()
    display = x.XOpenDisplay(None)
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = wid
    event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(display, wid, 0, 0, ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)


def set_input_focus(window):
    """Gives the X input focus to a window (0: to none), as a window manager would on a click."""
    x = xlib()
    display = x.XOpenDisplay(None)
    x.XSetInputFocus(display, window, 1, 0)  # RevertToPointerRoot, CurrentTime
    x.XFlush(display)
    x.XCloseDisplay(display)


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("create_image", ctypes.c_void_p),
                ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]


class Screen:
    """The X screen's pixels (32-bit ZPixmap: B, G, R, unused per pixel)."""

    def __init__(self):
        x = xlib()
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.POINTER(_XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x = x
        self.display = x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display")
        self.root = x.XDefaultRootWindow(self.display)
        self.width = x.XDisplayWidth(self.display, 0)
        self.height = x.XDisplayHeight(self.display, 0)

    def grab(self, x=0, y=0, width=None, height=None):
        width = self.width - x if width is None else width
        height = self.height - y if height is None else height
        image = self.x.XGetImage(self.display, self.root, x, y, width, height, 0xFFFFFFFF, 2)
        try:
            return ctypes.string_at(image.contents.data, image.contents.bytes_per_line * image.contents.height)
        finally:
            image.contents.destroy_image(ctypes.cast(image, ctypes.c_void_p))

    @staticmethod
    def count(pixels, rgb):
        """How many pixels have that colour."""
        r, g, b = rgb
        return pixels.count(bytes((b, g, r, 0)))

    def window_png(self, title, path):
        """The window's part of the screen as a PNG file (what is on screen, not what the page
        last painted into its own buffers)."""
        info = subprocess.run(["xwininfo", "-id", hex(find_window(title)[0])], capture_output=True, text=True).stdout
        geometry = {}
        for line in info.splitlines():
            key, _, value = line.strip().partition(":")
            if key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                geometry[key] = int(value)
        x, y = max(0, geometry["Absolute upper-left X"]), max(0, geometry["Absolute upper-left Y"])
        width, height = min(geometry["Width"], self.width - x), min(geometry["Height"], self.height - y)
        pixels = self.grab(x, y, width, height)
        rgb = bytearray(width * height * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = pixels[2::4], pixels[1::4], pixels[0::4]
        rows = b"".join(b"\0" + rgb[r * width * 3:(r + 1) * width * 3] for r in range(height))
        chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data
                                    + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
        return path


def client_registered():
    """The running client owns its identifier on the session bus."""
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + APP_ID],
                       capture_output=True, text=True)
    return "boolean true" in r.stdout


class QaBackend:
    """The local stand-in for the service's back end and subscription hosts."""

    def __init__(self, home):
        exe = os.environ["TUQ_QA_BACKEND"]
        port_file = os.path.join(home.root, "qa.port")
        log = open(os.path.join(home.root, "qa.log"), "ab")
        self.process = subprocess.Popen([exe, "--port-file", port_file], stdout=log, stderr=subprocess.STDOUT)
        self.port = int(eventually(lambda: os.path.exists(port_file) and open(port_file).read().strip(),
                                   what="qa-backend"))
        self.api = "http://127.0.0.1:%d/api/v1" % self.port

    def sub_url(self, token):
        return "http://127.0.0.1:%d/__qa/sub/%s" % (self.port, token)

    def rules(self, *rules):
        req = urllib.request.Request("http://127.0.0.1:%d/__qa/rules" % self.port,
                                     data=json.dumps({"rules": list(rules)}).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=10).read()

    def stop(self):
        stop(self.process)


def start_client(home, *args, **env):
    """The client started directly, its output into the home folder."""
    out = open(os.path.join(home.root, "client.log"), "ab")
    return subprocess.Popen([EXE, *args], env=home.env(**env), stdout=out, stderr=subprocess.STDOUT)


def run_client(home, *args, timeout=60, **env):
    """A second start: forwards its arguments to the running client and ends."""
    return subprocess.run([EXE, *args], env=home.env(**env), timeout=timeout, capture_output=True)


def stop(process, timeout=10):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class WebDriverError(Exception):
    pass


class WebDriver:
    """WebKitWebDriver with the client as its browser. Automation is allowed because the
    client's environment carries TUQ_AUTOMATION=1, which only tests set."""

    def __init__(self, home, **env):
        self.port = free_port()
        self.home = home
        log = open(os.path.join(home.root, "webdriver.log"), "ab")
        self.process = subprocess.Popen([WEBDRIVER, "--port=%d" % self.port],
                                        env=home.env(TUQ_AUTOMATION="1", **env), stdout=log, stderr=subprocess.STDOUT)
        eventually(lambda: self._ready(), limit=60, what="WebKitWebDriver")

    def _ready(self):
        try:
            self.request("GET", "/status")
            return True
        except (urllib.error.URLError, ConnectionError):
            return False

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace"))

    def session(self, *args):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": EXE, "args": list(args)}}}}
        value = self.request("POST", "/session", caps)["value"]
        return Session(self, value["sessionId"])

    def browsers(self):
        """Processes the driver started (the client under test)."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == self.process.pid:
                    found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
        return found

    def quit(self):
        # The client ignores a closed browsing context (its window is only ever hidden), so
        # it is ended here, before the next test's client asks for the same bus name.
        clients = self.browsers()
        stop(self.process)
        for pid in clients:
            end_process(pid)


def process_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def end_process(pid, limit=10):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    end = time.monotonic() + limit
    while process_alive(pid) and time.monotonic() < end:
        time.sleep(0.05)
    if process_alive(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def descendants(pid):
    """The process and everything under it (the web view's WebKit processes)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def comm(pid):
    with open("/proc/%d/comm" % pid) as f:
        return f.read().strip()


def webkit_processes(pid):
    """The web view's WebKit processes under the client."""
    found = []
    for p in descendants(pid):
        try:
            if p != pid and comm(p).startswith("WebKit"):
                found.append(p)
        except OSError:
            pass
    return found


class Session:
    def __init__(self, driver, sid):
        self.driver = driver
        self.sid = sid

    def _call(self, method, what, body=None, timeout=60):
        return self.driver.request(method, "/session/%s%s" % (self.sid, what), body, timeout)["value"]

    def execute(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """`script` ends by calling the last argument with its result."""
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)})

    def url(self):
        return self._call("GET", "/url")

    def title(self):
        return self._call("GET", "/title")

    def screenshot(self, name):
        # Two animation frames: the picture is of the page as it is now, not the last paint.
        self.execute_async("const done = arguments[0];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));")
        os.makedirs(OUT, exist_ok=True)
        # From the X screen: WebDriver's own screenshot waits forever on a view that draws
        # without accelerated compositing.
        return Screen().window_png("Tuq VPN", os.path.join(OUT, name))

    def bridge(self, kind, name, args=None):
        """One raw bridge call from the page; the shell's reply envelope, parsed."""
        text = self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.tuq.postMessage(arguments[0])"
            ".then(r => done({reply: r}), e => done({rejected: String(e)}));",
            json.dumps({"kind": kind, "name": name, "args": {} if args is None else args}))
        if "rejected" in text:
            return {"rejected": text["rejected"]}
        return json.loads(text["reply"])

    ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

    def find(self, css):
        return self._call("POST", "/element", {"using": "css selector", "value": css})[self.ELEMENT]

    def click(self, css):
        self._call("POST", "/element/%s/click" % self.find(css), {})

    def type_into(self, css, text):
        self._call("POST", "/element/%s/value" % self.find(css), {"text": text})

    def click_text(self, css, text):
        """The first element matching `css` whose text contains `text`."""
        found = self.execute(
            "const [css, text] = arguments;"
            "const el = [...document.querySelectorAll(css)].find(e => e.innerText.includes(text));"
            "if (el) el.click(); return !!el;", css, text)
        if not found:
            raise AssertionError("no %s with text %r" % (css, text))

    KEYS = {"Enter": "\ue007", "Home": "\ue011", "End": "\ue010", "PageUp": "\ue00e", "PageDown": "\ue00f"}

    def press(self, key):
        """One key pressed and let go, as the keyboard sends it to whatever has focus."""
        value = self.KEYS.get(key, key)
        self._call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]}]})

    def text(self):
        return self.execute("return document.body ? document.body.innerText : '';")

    def wait_text(self, needle, limit=90):
        return eventually(lambda: needle in self.text(), limit=limit, what="page text %r" % needle)

    def record_events(self):
        """Keeps every event the shell sends from now on in window.__events."""
        self.execute("""
            if (!window.__events) {
              window.__events = [];
              const deliver = window.__tuq_event;
              window.__tuq_event = t => { window.__events.push(JSON.parse(t)); if (deliver) deliver(t); };
            }""")

    def events(self, name=None):
        all_ = self.execute("return window.__events || [];")
        return [e for e in all_ if name is None or e["event"] == name]

    def visibility(self):
        return self.execute("return document.visibilityState;")

    def close(self):
        try:
            self.driver.request("DELETE", "/session/%s" % self.sid, timeout=30)
        except Exception:
            pass


class PageTest(unittest.TestCase):
    """One client through WebKitWebDriver per test, its page loaded; `state` and `servers` are
    the home's files."""
    state = None
    servers = None

    def setUp(self):
        self.home = Home(state=self.state or state_doc(lang="en"), servers=self.servers)
        self.driver = WebDriver(self.home)
        self.page = self.driver.session()
        eventually(lambda: self.page.execute("return document.readyState") == "complete", what="page load")

    def tearDown(self):
        self.page.close()
        self.driver.quit()
        self.home.cleanup()


def main_thread_ms(pid):
    """CPU time of a process's main thread so far, in ms."""
    with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
        return int(f.read().split()[0]) / 1e6


def web_process(client):
    """The pid of the web process the client `client` started, or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
            if int(text.rsplit(")", 1)[1].split()[1]) == client and "WebKitWebProces" in text:
                return int(entry)
        except (OSError, ValueError, IndexError):
            pass
    return None
