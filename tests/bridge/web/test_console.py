"""The bridge's web console in a real browser: headless Chromium through
chromedriver against the bridge and the standalone unit simulator on
loopback. Run by ctest:

    test_console.py BRIDGE UNITSIM [AXE_JS]

Exits 77 (ctest's skip) saying why when no browser can be driven here."""

import json
import os
import sys
import unittest
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import consolerig  # noqa: E402

BRIDGE = SIM = AXE = None
WAIT = 15  # seconds any one condition may take at most (sanitizer builds, a loaded machine)

CAPTIONS = ["<接点入力>", "<カウンタ入力>", "<リレー出力>", "<ＴＲ出力>", "<イベント受信>"]
FULL_WIDTH = "０１２３４５６７８９"


def channel_caption(n):
    return "Ｃｈ．" + (FULL_WIDTH[n] if n < 10 else str(n))


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = consolerig.Rig(BRIDGE, SIM)
        try:
            cls.driver = cls.rig.open_browser()
        except Exception:
            cls.rig.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    # ---- helpers ---------------------------------------------------------

    def wait(self, condition, message, timeout=WAIT):
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.02).until(lambda d: condition())
        except Exception as error:
            self.fail("%s (%s); page facts: %s" % (message, type(error).__name__, self.facts()))

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def facts(self):
        try:
            return self.js("return ['link','stream','reading','pulses'].map(id => id + '=' + "
                           "document.getElementById(id).textContent).join('; ')")
        except Exception as error:
            return repr(error)

    def text(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]); return e ? e.textContent : null;", element_id)

    def state(self, name):
        return self.js("return document.getElementById('ind-' + arguments[0]).dataset.state || '';", name)

    def load(self, url=None):
        """Opens the page afresh and waits for its first snapshot."""
        self.driver.get(url or self.rig.bridge.url)
        self.wait(lambda: self.text("stream") == "live" and self.text("ind-CNT1") != "",
                  "the page did not show a reading")
        self.logs()  # from here on, what a flow logs is its own

    def logs(self):
        """The browser's console entries and the requests it sent since the last call."""
        console = self.driver.get_log("browser")
        requests = []
        origin = urlsplit(self.rig.bridge.url)[:2]
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") != "Network.requestWillBeSent":
                continue
            # The page's own requests: the browser's internal pages are not ours.
            if urlsplit(message["params"].get("documentURL", ""))[:2] == origin:
                requests.append(message["params"]["request"]["url"])
        return console, requests

    def assert_clean(self, what):
        """No console error and no request to another origin over a flow that succeeded."""
        console, requests = self.logs()
        errors = [e for e in console if e.get("level") == "SEVERE"]
        self.assertEqual(errors, [], "console errors while %s" % what)
        origin = urlsplit(self.rig.bridge.url)
        for url in requests:
            parts = urlsplit(url)
            self.assertEqual((parts.scheme, parts.netloc), (origin.scheme, origin.netloc),
                             "a request to another origin while %s: %s" % (what, url))
        return requests

    def use_token(self, token=consolerig.TOKEN):
        field = self.driver.find_element("id", "token")
        field.clear()
        field.send_keys(token)
        self.driver.find_element("id", "token-use").click()
        self.wait(lambda: self.js("return sessionStorage.getItem('veltra-bridge-token')") == token,
                  "the token was not kept")

    def forget_token(self):
        self.js("sessionStorage.clear()")

    def tearDown(self):
        try:
            self.forget_token()
        except Exception:
            pass

    # ---- the flows -------------------------------------------------------

    def test_01_page_shows_the_simulators_values_in_the_windows_groups(self):
        sim = self.rig.sim
        for line in ("di 5 on", "di 16 on", "counter 2 -5", "counter 16 2147483647", "do 2 on", "tr 2 on"):
            sim.command(line)
        self.driver.get(self.rig.bridge.url)
        self.wait(lambda: self.state("DI5") == "ON" and self.text("ind-CNT16") == "2147483647"
                  and self.state("DO2") == "ON" and self.state("TR2") == "ON",
                  "the simulator's values did not show")
        self.assertEqual(self.text("ind-CNT2"), "-5")
        self.assertEqual(self.state("DI1"), "OFF")
        self.assertEqual(self.text("identity"), "VELTRA VX-1610 1.00")
        self.assertTrue(self.text("link").startswith("up since "), self.text("link"))
        self.assertEqual(self.js("return [...document.querySelectorAll('h2:not(.sr-only)')].map(h => h.textContent)"),
                         CAPTIONS)
        for group, count in (("di", 16), ("cnt", 16), ("do", 8), ("tr", 2)):
            captions = self.js("return [...document.querySelectorAll('#' + arguments[0] + ' .ch')]"
                               ".map(e => e.textContent)", group)
            self.assertEqual(captions, [channel_caption(n) for n in range(1, count + 1)], group)
        self.assertEqual(self.driver.find_element("id", "ind-DO2").accessible_name, "リレー出力 Ｃｈ．２: ON")
        self.assertEqual(self.driver.find_element("id", "ind-DI16").accessible_name, "接点入力 Ｃｈ．16: ON")
        self.assertEqual(self.driver.find_element("id", "ind-CNT2").accessible_name, "カウンタ入力 Ｃｈ．２: -5")
        # Each counter has its trend, from the bridge's store and the stream.
        self.wait(lambda: self.js("return document.querySelector('#cnt .trend polyline').getAttribute('points')"),
                  "no trend drawn")
        self.assertEqual(self.js("return document.querySelectorAll('#cnt svg.trend').length"), 16)
        self.assertFalse(self.driver.find_element("id", "controls").get_attribute("hidden"))
        requests = self.assert_clean("loading")
        paths = {urlsplit(u).path for u in requests}
        self.assertTrue({"/", "/console.css", "/console.js", "/api/v1/events", "/api/v1/trend"} <= paths, paths)

    def test_02_an_input_change_shows_live_without_polling(self):
        self.load()
        self.assertEqual(self.state("DI3"), "OFF")
        self.rig.sim.command("di 3 on")
        self.wait(lambda: self.state("DI3") == "ON", "di 3 on did not show")
        self.assertEqual(self.driver.find_element("id", "ind-DI3").accessible_name, "接点入力 Ｃｈ．３: ON")
        self.rig.sim.command("pulse 3 4")
        counted = str(int(self.rig.sim.state()["CNT03"]))
        self.wait(lambda: self.text("ind-CNT3") == counted, "the counter did not follow to %s" % counted)
        self.rig.sim.command("di 3 off")
        self.wait(lambda: self.state("DI3") == "OFF", "di 3 off did not show")
        paints = self.js("return window.veltraConsole.paints")
        self.assertTrue(paints and all(p["painted"] >= p["received"] for p in paints), paints)
        requests = self.assert_clean("following live changes")
        # Live means pushed: the page asked for nothing while the values changed.
        self.assertEqual(requests, [])

    def test_03_switching_a_relay_with_the_token(self):
        self.load()
        self.use_token()
        self.assertIsNone(self.js("return localStorage.getItem('veltra-bridge-token')"))
        self.assertEqual(self.driver.get_cookies(), [])
        self.driver.find_element("id", "on-DO4").click()
        self.wait(lambda: self.text("msg-DO4") == "read back: ON", "no read-back shown")
        self.assertEqual(self.state("DO4"), "ON")
        self.assertEqual(self.rig.sim.state()["DO4"], "ON")
        self.driver.find_element("id", "off-DO4").click()
        self.wait(lambda: self.text("msg-DO4") == "read back: OFF" and self.state("DO4") == "OFF",
                  "switching off did not show")
        self.assertEqual(self.rig.sim.state()["DO4"], "OFF")
        # A pulse: on now, off again by the bridge, the time left shown meanwhile.
        field = self.driver.find_element("id", "pulse-ms")
        field.clear()
        field.send_keys("1500")
        self.driver.find_element("id", "pulse-TR1").click()
        self.wait(lambda: self.text("msg-TR1") == "read back: ON (pulse of 1500 ms)", "the pulse was not confirmed")
        self.wait(lambda: "ＴＲ出力 Ｃｈ．１: off in" in self.text("pulses"), "the pulse's time left did not show")
        self.wait(lambda: self.state("TR1") == "OFF" and self.text("pulses") == "none", "the pulse did not end")
        self.assertNotIn(consolerig.TOKEN, self.driver.current_url)
        self.assert_clean("switching with a valid token")
        self.driver.find_element("id", "token-forget").click()
        self.assertIsNone(self.js("return sessionStorage.getItem('veltra-bridge-token')"))

    def test_04_refusals_show_their_message(self):
        self.load()
        # No token yet: the page asks for it and sends nothing.
        self.driver.find_element("id", "on-DO1").click()
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "token")
        self.use_token()
        # The unit keeps its value: 409 with the state read back.
        self.rig.sim.command("refuse do 6 on")
        self.driver.find_element("id", "on-DO6").click()
        self.wait(lambda: self.text("msg-DO6") == "the unit did not take it: read back OFF", "no 409 message")
        self.assertEqual(self.state("DO6"), "OFF")
        self.rig.sim.command("refuse do 6 off")
        # A wrong token: 401, the token is asked for again.
        self.use_token("not-the-token")
        self.driver.find_element("id", "on-DO7").click()
        self.wait(lambda: self.text("msg-DO7") == "the token was not accepted", "no 401 message")
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "token")
        self.assertIsNone(self.js("return sessionStorage.getItem('veltra-bridge-token')"))
        self.assertEqual(self.rig.sim.state()["DO7"], "OFF")
        # Out-of-range pulse width: said at once, nothing sent.
        self.use_token()
        field = self.driver.find_element("id", "pulse-ms")
        field.clear()
        field.send_keys("49")
        self.driver.find_element("id", "pulse-DO8").click()
        self.assertIn("from 50 to 60000", self.text("msg-DO8"))
        self.logs()

    def test_05_the_unit_stopped_shows_the_link_error_and_the_page_recovers(self):
        self.load()
        self.use_token()
        self.rig.sim.command("reboot 6")
        self.wait(lambda: self.text("link").startswith("down"), "the link did not go down")
        link = self.text("link")
        self.assertRegex(link, r"^down since \d\d:\d\d:\d\d: error \d+ \S")
        self.assertIn("Link to the unit down: error", self.text("announce"))
        self.assertEqual(self.js("return document.getElementById('announce').getAttribute('aria-live')"), "polite")
        # A write meanwhile says the link's error.
        self.driver.find_element("id", "on-DO1").click()
        self.wait(lambda: self.text("msg-DO1").startswith("link error "), "the write did not show the link error")
        self.wait(lambda: self.text("link").startswith("up"), "the link did not come back", timeout=30)
        self.assertEqual(self.text("announce"), "Link to the unit up")
        self.rig.sim.command("di 9 on")
        self.wait(lambda: self.state("DI9") == "ON", "no live values after the unit came back")
        self.rig.sim.command("di 9 off")
        self.logs()

    def test_06_a_datagram_with_markup_is_shown_as_text(self):
        self.load()
        hostile = "<script>window.pwned=1</script><img src=x onerror=\"window.pwned=2\"> & <b>bold</b>"
        self.rig.sim.command("event " + hostile)
        self.wait(lambda: self.js("const s = document.querySelector('#events li span'); return s && s.textContent")
                  == hostile, "the datagram was not shown as its text")
        self.assertEqual(self.js("return document.querySelectorAll('#events script, #events img, #events b').length"), 0)
        self.assertIsNone(self.js("return window.pwned === undefined ? null : window.pwned"))
        self.assertRegex(self.js("return document.querySelector('#events li time').textContent"), r"^\d\d:\d\d:\d\d$")
        # Newest first, the last 50 kept.
        for n in range(55):
            self.rig.sim.command("event number %d" % n)
        self.wait(lambda: self.js("const s = document.querySelector('#events li span'); return s && s.textContent")
                  == "number 54", "the newest datagram is not first")
        self.assertEqual(self.js("return document.querySelectorAll('#events li').length"), 50)
        self.assert_clean("receiving datagrams")

    def test_07_the_stream_reconnects_after_a_bridge_restart_without_a_reload(self):
        self.load()
        self.js("window.sameDocument = true")
        port = self.rig.bridge.port
        self.rig.bridge.stop()
        self.wait(lambda: self.text("stream") == "reconnecting…", "no sign of reconnecting")
        self.assertIn("reconnecting", self.js("return document.getElementById('stream').className"))
        self.rig.bridge = consolerig.Bridge(BRIDGE, self.rig.sim.port, self.rig.events_port, self.rig.token_file,
                                            http_port=port)
        self.wait(lambda: self.text("stream") == "live", "the stream did not come back", timeout=30)
        self.assertTrue(self.js("return window.sameDocument === true"), "the page was reloaded")
        self.rig.sim.command("di 12 on")
        self.wait(lambda: self.state("DI12") == "ON", "no live values after the restart")
        self.rig.sim.command("di 12 off")
        self.wait(lambda: self.state("DI12") == "OFF", "no live values after the restart")
        self.logs()

    def test_08_a_phone_wide_screen(self):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 360, "height": 740, "deviceScaleFactor": 2, "mobile": True})
        try:
            self.load()
            self.assertEqual(self.js("return window.innerWidth"), 360)
            self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), 360)
            outside = self.js("""
                return [...document.querySelectorAll('button, input, output, .ch, h2, #events')]
                  .filter(e => e.offsetParent !== null)
                  .filter(e => { const r = e.getBoundingClientRect(); return r.left < 0 || r.right > 360 || r.width < 1; })
                  .map(e => e.id || e.className || e.tagName);""")
            self.assertEqual(outside, [])
            small = self.js("""
                return [...document.querySelectorAll('button')].filter(e => e.offsetParent !== null)
                  .filter(e => { const r = e.getBoundingClientRect(); return r.height < 24 || r.width < 24; })
                  .map(e => e.id);""")
            self.assertEqual(small, [], "buttons too small to touch")
            # Four channels a row: channel 5 starts the second row.
            top = lambda n: self.js("return document.getElementById('ind-DI' + arguments[0]).getBoundingClientRect().top", n)
            self.assertEqual(top(1), top(4))
            self.assertGreater(top(5), top(4))
            self.assert_clean("showing at 360 px")
        finally:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_09_keyboard_alone(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        self.load()
        self.js("document.activeElement.blur(); window.scrollTo(0, 0)")
        order = []
        for _ in range(80):
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
            focus = self.js("""
                const e = document.activeElement; const s = getComputedStyle(e);
                return {id: e.id, tag: e.tagName, outline: s.outlineStyle, width: parseFloat(s.outlineWidth),
                        visible: e.matches(':focus-visible')};""")
            if focus["tag"] == "BODY" or (order and focus["id"] == order[0]["id"]):
                break
            order.append(focus)
        ids = [f["id"] for f in order]
        expected = ["token", "token-use", "pulse-ms"]
        for prefix in ["DO%d" % n for n in range(1, 9)] + ["TR1", "TR2"]:
            expected += ["on-" + prefix, "off-" + prefix, "pulse-" + prefix]
        expected += ["events"]
        self.assertEqual(ids, expected)
        for focus in order:
            self.assertTrue(focus["visible"] and focus["outline"] != "none" and focus["width"] >= 2,
                            "no visible focus on %s" % focus)
        for element_id in ids:
            self.assertTrue(self.driver.find_element("id", element_id).accessible_name, element_id)
        # Token, then relay 3 on, by keys alone.
        self.driver.find_element("id", "token").click()
        ActionChains(self.driver).send_keys(consolerig.TOKEN, Keys.ENTER).perform()
        self.wait(lambda: self.js("return sessionStorage.getItem('veltra-bridge-token')") == consolerig.TOKEN,
                  "Enter in the token field did not keep it")
        steps = ids.index("on-DO3") - ids.index("token")
        # The forget button is enabled now, one stop more after "Use token".
        ActionChains(self.driver).send_keys(*([Keys.TAB] * (steps + 1))).perform()
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "on-DO3")
        ActionChains(self.driver).send_keys(Keys.ENTER).perform()
        self.wait(lambda: self.text("msg-DO3") == "read back: ON", "Enter on ＯＮ did not switch")
        ActionChains(self.driver).send_keys(Keys.TAB, Keys.SPACE).perform()
        self.wait(lambda: self.text("msg-DO3") == "read back: OFF", "Space on ＯＦＦ did not switch")
        self.assert_clean("switching by keyboard")

    def test_10_accessibility_audit(self):
        self.load()
        self.use_token()
        if AXE:
            with open(AXE, encoding="utf-8") as f:
                self.js(f.read())
            result = self.driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                axe.run(document, {runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa',
                                                                    'best-practice']}})
                   .then(r => done(r.violations.map(v => ({id: v.id, nodes: v.nodes.map(n => n.target)}))),
                         e => done([{id: 'axe failed', nodes: [String(e)]}]));""")
            self.assertEqual(result, [])
            return
        print("axe-core not installed (scripts/install-deps installs it with npm): the checklist runs instead",
              file=sys.stderr)
        self.checklist()

    def checklist(self):
        """What an audit would catch first, where none can run."""
        self.assertEqual(self.js("return document.documentElement.lang"), "ja")
        self.assertTrue(self.js("return document.title"))
        self.assertEqual(self.js("return document.querySelectorAll('h1').length"), 1)
        unnamed = [e.get_attribute("id") for e in self.driver.find_elements("css selector", "button, input, output, svg")
                   if e.is_displayed() and not e.accessible_name]
        self.assertEqual(unnamed, [])
        duplicate = self.js("const ids = [...document.querySelectorAll('[id]')].map(e => e.id);"
                            "return ids.filter((id, i) => ids.indexOf(id) !== i);")
        self.assertEqual(duplicate, [])
        # Text against its background, at least 4.5:1 (WCAG AA).
        ratios = self.js("""
            function rgb(c) { return c.match(/\\d+(\\.\\d+)?/g).slice(0, 3).map(Number); }
            function lum(c) { return rgb(c).map(v => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
                                           .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0); }
            function bg(e) { for (; e; e = e.parentElement) { const c = getComputedStyle(e).backgroundColor;
                                 if (!c.endsWith(', 0)') && c !== 'transparent') return c; } return 'rgb(255, 255, 255)'; }
            return [...document.querySelectorAll('.ind, .cnt, .ch, .note, .msg, button, dd, dt, h2, time')]
              .filter(e => e.offsetParent !== null && e.textContent.trim())
              .map(e => { const a = lum(getComputedStyle(e).color), b = lum(bg(e));
                          return [e.id || e.className, (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)]; })
              .filter(([, r]) => r < 4.5);""")
        self.assertEqual(ratios, [])

    def test_12_a_hidden_tab_gives_its_stream_up_and_takes_it_again(self):
        # A browser has six connections to one server: a tab in the
        # background lets its stream go, so that others can still load.
        self.load()
        page = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        self.driver.get("about:blank")
        self.rig.sim.command("di 2 on")
        self.wait(lambda: self.rig.bridge.open_connections() == 0, "the hidden tab kept its stream", timeout=30)
        self.driver.close()
        self.driver.switch_to.window(page)
        self.wait(lambda: self.text("stream") == "live" and self.state("DI2") == "ON",
                  "the shown tab did not take its stream up again")
        streams = [u for u in self.logs()[1] if urlsplit(u).path == "/api/v1/events"]
        self.assertEqual(len(streams), 1, "no new stream after the tab was shown again")
        self.rig.sim.command("di 2 off")
        self.wait(lambda: self.state("DI2") == "OFF", "no live values after the tab was shown again")

    def test_11_a_read_only_bridge_has_no_buttons(self):
        bridge = consolerig.Bridge(BRIDGE, self.rig.sim.port, 0)
        try:
            self.load(bridge.url)
            self.assertTrue(self.driver.find_element("id", "readonly").is_displayed())
            self.assertIn("read-only", self.text("readonly"))
            self.assertFalse(self.driver.find_element("id", "controls").is_displayed())
            visible = [e.get_attribute("id") for e in self.driver.find_elements("css selector", "button")
                       if e.is_displayed()]
            self.assertEqual(visible, [])
            self.assertEqual(self.state("DO1"), "OFF")
            self.assert_clean("showing a read-only bridge")
        finally:
            bridge.stop()


def main():
    global BRIDGE, SIM, AXE
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    BRIDGE, SIM = sys.argv[1], sys.argv[2]
    AXE = sys.argv[3] if len(sys.argv) > 3 and os.path.exists(sys.argv[3]) else None
    try:
        consolerig.find_browser()
    except consolerig.Skip as why:
        print("skipped: %s" % why)
        return 77
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
