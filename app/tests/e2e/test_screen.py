"""The servers screen in the real window's engine: names and descriptions cut to one line keep
their own direction in every page, so each starts at its own start edge and the ellipsis is drawn
at its own end; Home, End, Page Up and Page Down scroll the screen while focus is on the tab bar."""
import json
import subprocess
import unittest

import tuq_e2e as t

TEXTS = [
    "Frankfurt am Main Germany premium backbone 10 Gbit/s line",
    "فرانکفورت آلمان سرور پرسرعت اختصاصی شماره ده برای بازی",
    "Frankfurt am Main فرانکفورت آلمان سرور اختصاصی شماره ده",
    "فرانکفورت آلمان Frankfurt am Main premium backbone line",
    "德国 法兰克福 高速专线 游戏加速 低延迟 稳定 备用线路 一号 二号 三号",
    "Германия, Франкфурт-на-Майне — резервный канал высокой скорости",
]
RTL_FIRST = {1, 3}

# Per text of the rows (all in view): its box, where its first glyph lies, whether it is cut, and
# the width of "…".
MEASURE = """
return [...document.querySelectorAll('.server-row .row-title, .server-row .row-sub')].map((el) => {
  const box = el.getBoundingClientRect();
  const range = document.createRange();
  range.setStart(el.firstChild, 0);
  range.setEnd(el.firstChild, 1);
  const first = range.getBoundingClientRect();
  const canvas = document.createElement('canvas').getContext('2d');
  canvas.font = getComputedStyle(el).font;
  return {text: el.textContent, left: box.left, right: box.right, top: box.top, bottom: box.bottom,
          first: [first.left, first.right], cut: el.scrollWidth > el.clientWidth,
          dots: canvas.measureText('\\u2026').width};
});
"""


def window_origin():
    info = subprocess.run(["xwininfo", "-id", hex(t.find_window("Tuq VPN")[0])], capture_output=True, text=True).stdout
    geometry = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        if key in ("Absolute upper-left X", "Absolute upper-left Y"):
            geometry[key] = int(value)
    return geometry["Absolute upper-left X"], geometry["Absolute upper-left Y"]


def open_servers(servers, lang="en"):
    """A client on the servers screen, focus on its tab."""
    home = t.Home(state=t.state_doc(lang=lang, subscription=t.CANONICAL), servers=servers)
    driver = t.WebDriver(home)
    page = driver.session()
    try:
        t.eventually(lambda: page.execute("return document.querySelectorAll('.tabs button').length") == 4,
                     what="page load")
        page.execute("document.querySelectorAll('.tabs button')[1].focus();"
                     "document.querySelectorAll('.tabs button')[1].click();")
        t.eventually(lambda: page.execute("return document.querySelectorAll('.server-row').length") == len(servers),
                     what="server rows")
        page.execute_async("const done = arguments[0]; document.fonts.ready.then(() => "
                           "requestAnimationFrame(() => requestAnimationFrame(() => done())));")
    except Exception:
        page.close()
        driver.quit()
        home.cleanup()
        raise
    return home, driver, page


class ScreenTest(unittest.TestCase):
    def check_page(self, lang):
        servers = []
        for i, name in enumerate(TEXTS):
            s = t.server("cut-%d" % i, name)
            s["description"] = TEXTS[(i + 1) % len(TEXTS)]
            servers.append(s)
        home, driver, page = open_servers(servers, lang)
        try:
            texts = page.execute(MEASURE)
            page.screenshot("cut-%s.png" % lang)
            self.assertEqual(len(texts), 12)
            for i, g in enumerate(texts):
                rtl = (i // 2 + i % 2) % len(TEXTS) in RTL_FIRST
                what = "%s: %r" % (lang, g["text"])
                self.assertTrue(g["cut"], what + " is cut")
                if rtl:
                    first = g["right"] - g["first"][1]
                else:
                    first = g["first"][0] - g["left"]
                self.assertLessEqual(abs(first), 1.5, what + ": the first glyph at the start edge")
                # The ellipsis: against the same text clipped without one, the picture differs at
                # the end edge (where "…" is drawn) and not at the start edge.
                columns = self.drawn_apart(page, i, g)
                width = g["right"] - g["left"]
                from_start = sorted(width - x if rtl else x for x in columns)
                reach = g["dots"] + 4
                where = "%s: columns %s of %d" % (what, from_start[:1] + from_start[-1:], width)
                self.assertTrue(from_start and from_start[-1] >= width - reach, where + ": the ellipsis at the end")
                self.assertGreater(from_start[0], reach, where + ": nothing drawn over the start")
        finally:
            page.close()
            driver.quit()
            home.cleanup()

    @staticmethod
    def drawn_apart(page, index, g):
        """The columns of the text's box (from its left edge) that look different with the text
        clipped than with its ellipsis."""
        x0, y0 = window_origin()
        left, top = int(g["left"]) + 1, int(g["top"]) + 1
        width, height = int(g["right"]) - left - 1, int(g["bottom"]) - top - 1
        screen = t.Screen()

        def shot(clip):
            page.execute_async(
                "const [i, clip, done] = arguments;"
                "document.querySelectorAll('.server-row .row-title, .server-row .row-sub')[i].style.textOverflow ="
                " clip ? 'clip' : '';"
                "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));", index, clip)
            return screen.grab(x0 + left, y0 + top, width, height)

        drawn, clipped = shot(False), shot(True)
        shot(False)
        stride = len(drawn) // height
        columns = []
        for x in range(width):
            if any(abs(drawn[y * stride + x * 4 + c] - clipped[y * stride + x * 4 + c]) > 24
                   for y in range(height) for c in range(3)):
                columns.append(x + left - g["left"])
        return columns

    def test_cut_texts_in_every_page(self):
        for lang in ("ru", "en", "fa", "zh"):
            with self.subTest(lang=lang):
                self.check_page(lang)



class KeysTest(unittest.TestCase):
    def test_page_keys_scroll_the_screen_from_the_tab_bar(self):
        home, driver, page = open_servers([t.server("srv-%d" % i, "Server %d" % i) for i in range(40)])
        try:
            self.assertTrue(page.execute("return document.activeElement.closest('.tabs') !== null"))
            top = lambda: page.execute("return document.querySelector('main.screen').scrollTop")
            bottom = page.execute("const el = document.querySelector('main.screen');"
                                  "return el.scrollHeight - el.clientHeight;")
            self.assertGreater(bottom, 500)

            page.press("End")
            t.eventually(lambda: abs(top() - bottom) <= 1, limit=10, what="End: the foot of the list")
            page.press("PageUp")
            t.eventually(lambda: top() < bottom - 200, limit=10, what="Page Up: a page higher")
            page.press("Home")
            t.eventually(lambda: top() == 0, limit=10, what="Home: the head of the list")
            page.press("PageDown")
            t.eventually(lambda: top() > 200, limit=10, what="Page Down: a page lower")
        finally:
            page.close()
            driver.quit()
            home.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
