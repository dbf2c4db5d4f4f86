"""The web console's figures, in one run on loopback against the bridge and the
standalone simulator, with headless Chromium:

  - change at the simulator to the indicator painted in the page, at 1 s
    polling with event-triggered reads (--events-port): from the moment the
    command is written to the simulator's console until the page has painted
    the change (the page's own record: the frame after the stream's message);
    beside it the part from the message's arrival to the paint;
  - page weight (uncompressed, every file the page loads) and first paint,
    over fresh loads;
  - the bridge's CPU time per Modbus request made, with 10 pages open against
    none, phases interleaved.

    bench_console.py BRIDGE UNITSIM [--changes N] [--loads N] [--phase-s S]

Run inside scripts/loopback-only (docs/PERFORMANCE.md has the command)."""

import argparse
import os
import random
import re
import statistics
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "bridge", "web"))
import consolerig  # noqa: E402


def wait(condition, timeout=10, what="a condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.005)
    raise RuntimeError("timed out waiting for " + what)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def latency(rig, driver, changes):
    driver.get(rig.bridge.url)
    wait(lambda: driver.execute_script("return document.getElementById('stream').textContent") == "live"
         and driver.execute_script("return document.getElementById('ind-CNT1').textContent") != "",
         what="the page's first snapshot")
    total, in_page = [], []
    state = {}
    for i in range(changes):
        n = random.randint(1, 16)
        on = not state.get(n, False)
        state[n] = on
        time.sleep(random.uniform(0.15, 0.6))  # at random places in the polling interval
        seen = driver.execute_script("return window.veltraConsole.paints.length")
        sent = time.time() * 1000
        rig.sim.command("di %d %s" % (n, "on" if on else "off"))
        name = "DI%d" % n
        paint = wait(lambda: next((p for p in driver.execute_script("return window.veltraConsole.paints.slice(arguments[0])", seen)
                                   if name in p["channels"]), None), what="the change of " + name)
        total.append(paint["painted"] - sent)
        in_page.append(paint["painted"] - paint["received"])
    return total, in_page


def page_load(driver, url, loads):
    paints, weights = [], []
    for _ in range(loads):
        driver.get("about:blank")
        driver.get(url)
        wait(lambda: driver.execute_script("return performance.getEntriesByName('first-paint').length"), what="first paint")
        paints.append(driver.execute_script("return performance.getEntriesByName('first-paint')[0].startTime"))
        weights.append(driver.execute_script("""
            const nav = performance.getEntriesByType('navigation')[0];
            return nav.decodedBodySize + performance.getEntriesByType('resource')
                .filter(r => !r.name.endsWith('/api/v1/events') && !r.name.endsWith('/api/v1/trend'))
                .reduce((s, r) => s + r.decodedBodySize, 0);"""))
    return paints, weights


def requests_made(bridge):
    with urllib.request.urlopen(bridge.url + "metrics", timeout=5) as response:
        text = response.read().decode()
    return sum(float(v) for v in re.findall(r'^veltra_requests_total\{[^}]*outcome="ok"[^}]*\} (\S+)$', text, re.M))


def cpu_phase(rig, seconds):
    cpu0, req0 = rig.bridge.cpu_seconds(), requests_made(rig.bridge)
    time.sleep(seconds)
    cpu1, req1 = rig.bridge.cpu_seconds(), requests_made(rig.bridge)
    return (cpu1 - cpu0) / max(1.0, req1 - req0), req1 - req0


def cpu_phases(rig, browsers, phase_s, change_ms):
    """CPU per request without pages and with them, 3 phases each, interleaved;
    the simulator toggles an input every change_ms (0: never)."""
    import threading
    stop = threading.Event()

    def toggle():
        k = 0
        while not stop.wait(change_ms / 1000):
            k += 1
            rig.sim.command("di %d %s" % (k % 16 + 1, "on" if k // 16 % 2 == 0 else "off"))

    toggler = threading.Thread(target=toggle, daemon=True)
    if change_ms:
        toggler.start()
    without, with_pages = [], []
    try:
        for _ in range(3):
            for browser in browsers:
                browser.get("about:blank")
            wait(lambda: rig.bridge.open_connections() == 0, timeout=20, what="every stream closed")
            without.append(cpu_phase(rig, phase_s)[0])
            for browser in browsers:
                browser.get(rig.bridge.url)
            wait(lambda: rig.bridge.open_connections() >= len(browsers), timeout=20, what="the streams")
            time.sleep(1)
            with_pages.append(cpu_phase(rig, phase_s)[0])
    finally:
        stop.set()
        if change_ms:
            toggler.join()
    return without, with_pages


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bridge")
    parser.add_argument("unitsim")
    parser.add_argument("--changes", type=int, default=60)
    parser.add_argument("--loads", type=int, default=15)
    parser.add_argument("--phase-s", type=float, default=15)
    args = parser.parse_args()

    rig = consolerig.Rig(args.bridge, args.unitsim, interval_ms=1000)
    try:
        driver = rig.open_browser()
        total, in_page = latency(rig, driver, args.changes)
        paints, weights = page_load(driver, rig.bridge.url, args.loads)
        print("change at the simulator to the indicator painted, %d changes, 1 s polling, events on:" % len(total))
        print("  median %.1f ms, p90 %.1f ms, max %.1f ms" % (statistics.median(total), percentile(total, 90), max(total)))
        print("  of which stream message to paint: median %.1f ms, max %.1f ms" % (statistics.median(in_page), max(in_page)))
        print("page weight: %d bytes (uncompressed, page, style sheet, script, icon)" % max(weights))
        print("first paint over %d loads: median %.1f ms, max %.1f ms" % (len(paints), statistics.median(paints), max(paints)))

        # CPU per request, without pages and with 10, interleaved, with no
        # change and with a change every 200 ms. Ten browsers of one tab each: ten devices (a browser holds six
        # connections to one server, and its hidden tabs pause their streams).
        rig.bridge.stop()
        rig.bridge = consolerig.Bridge(args.bridge, rig.sim.port, rig.events_port, rig.token_file, interval_ms=100)
        driver.get("about:blank")
        browsers = [driver] + [consolerig.start_browser(os.path.join(rig.dir, "profile%d" % i)) for i in range(1, 10)]
        try:
            for change_ms in (0, 200):
                without, with_pages = cpu_phases(rig, browsers, args.phase_s, change_ms)
                a, b = statistics.median(without), statistics.median(with_pages)
                load = "no change" if not change_ms else "a change every %d ms" % change_ms
                print("bridge CPU per Modbus request, 100 ms polling, %s, 3 interleaved phases of %.0f s:"
                      % (load, args.phase_s))
                print("  no page %.1f us, 10 pages %.1f us: ratio %.2f" % (a * 1e6, b * 1e6, b / a))
        finally:
            for browser in browsers[1:]:
                browser.quit()
    finally:
        rig.close()


if __name__ == "__main__":
    main()
