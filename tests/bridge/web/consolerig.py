"""The parts the web console runs against, all on loopback: the standalone
unit simulator with its console on a pipe, the bridge pointed at it, and a
headless Chromium driven through chromedriver. Shared by the browser test and
the console's benchmark."""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time

TOKEN = "console-test-token"


class Skip(Exception):
    """No browser here: the reason says what is missing."""


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Output:
    """Collects a process's output lines on a thread; waits for one that matches."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, pattern, timeout=20, start=0):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    match = regex.search(line)
                    if match:
                        return match
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line matching %r in:\n%s" % (pattern, "\n".join(self.lines[-40:])))
                self.cond.wait(left)

    def close(self, stream):
        self.thread.join(5)
        stream.close()

    def mark(self):
        with self.cond:
            return len(self.lines)


class Simulator:
    def __init__(self, path, events_port):
        self.proc = subprocess.Popen(
            [path, "--listen", "127.0.0.1", "--port", "0", "--events", "127.0.0.1:%d" % events_port],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Output(self.proc.stdout)
        self.err = Output(self.proc.stderr)
        self.port = int(self.err.wait_for(r"listening on 127\.0\.0\.1 port (\d+)").group(1))

    def command(self, line):
        self.proc.stdin.write(line.encode("utf-8") + b"\n")
        self.proc.stdin.flush()

    def state(self):
        """The simulator's own view: {"DO4": "ON", "CNT01": "0", ...}."""
        mark = self.out.mark()
        self.command("status")
        self.out.wait_for(r"^port=", start=mark)
        values = {}
        for line in self.out.lines[mark:]:
            for name, value in re.findall(r"(\w+)=(\S+)", line):
                values[name] = value
        return values

    def stop(self):
        if self.proc.poll() is None:
            self.command("quit")
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.out.close(self.proc.stdout)
        self.err.close(self.proc.stderr)


class Bridge:
    def __init__(self, path, unit_port, events_port, token_file=None, http_port=0, interval_ms=200, extra=()):
        self.args = [path, "--host", "127.0.0.1", "--port", str(unit_port), "--interval", str(interval_ms),
                     "--timeout", "1000", "--http", "127.0.0.1:%d" % http_port]
        if events_port:
            self.args += ["--events-port", str(events_port)]
        if token_file:
            self.args += ["--token-file", token_file]
        self.args += list(extra)
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.err = Output(self.proc.stderr)
        self.port = int(self.err.wait_for(r"HTTP listening on 127\.0\.0\.1:(\d+)").group(1))
        self.url = "http://127.0.0.1:%d/" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close(self.proc.stderr)

    def open_connections(self):
        """Connections established to the bridge's HTTP port, as the system lists them."""
        count = 0
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].split(":")[1], 16) == self.port and fields[3] == "01":
                    count += 1
        return count

    def cpu_seconds(self):
        """CPU time the process's threads have used so far, to the nanosecond
        (the scheduler's own account; the 10 ms ticks of /proc/PID/stat are
        too coarse for a few seconds of a quiet bridge)."""
        total = 0
        task_dir = "/proc/%d/task" % self.proc.pid
        for task in os.listdir(task_dir):
            try:
                with open(os.path.join(task_dir, task, "schedstat")) as f:
                    total += int(f.read().split()[0])
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
        return total / 1e9


def token_file(directory):
    path = os.path.join(directory, "token")
    with open(path, "w") as f:
        f.write(TOKEN + "\n")
    os.chmod(path, stat.S_IRUSR | stat.S_IWUSR)
    return path


def find_browser():
    """(chromium, chromedriver) or Skip with what is missing."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        raise Skip("python3-selenium is not installed")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    if not chromium:
        raise Skip("chromium is not installed")
    if not driver:
        raise Skip("chromium-driver is not installed")
    return chromium, driver


def start_browser(profile_dir, width=1280, height=1000):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    chromium, driver_path = find_browser()
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-extensions", "--no-default-browser-check",
                "--user-data-dir=" + profile_dir, "--window-size=%d,%d" % (width, height)):
        options.add_argument(arg)
    if os.geteuid() == 0:
        # Chromium's sandbox cannot run as root (the loopback-only namespace maps us to root).
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    service = Service(driver_path, log_output=subprocess.DEVNULL) if _service_takes_log_output() \
        else Service(driver_path, log_path=os.devnull)
    return webdriver.Chrome(service=service, options=options)


def _service_takes_log_output():
    import inspect
    from selenium.webdriver.chrome.service import Service
    return "log_output" in inspect.signature(Service.__init__).parameters


class Rig:
    """A simulator, a bridge with a token file on it, and a browser."""

    def __init__(self, bridge_path, sim_path, interval_ms=200):
        self.dir = tempfile.mkdtemp(prefix="veltra-console-")
        self.bridge_path = bridge_path
        self.events_port = free_udp_port()
        self.sim = Simulator(sim_path, self.events_port)
        self.token_file = token_file(self.dir)
        self.interval_ms = interval_ms
        self.bridge = Bridge(bridge_path, self.sim.port, self.events_port, self.token_file, interval_ms=interval_ms)
        self.browser = None

    def open_browser(self, **size):
        self.browser = start_browser(os.path.join(self.dir, "profile"), **size)
        return self.browser

    def restart_bridge(self):
        port = self.bridge.port
        self.bridge.stop()
        self.bridge = Bridge(self.bridge_path, self.sim.port, self.events_port, self.token_file, http_port=port,
                             interval_ms=self.interval_ms)

    def close(self):
        if self.browser:
            try:
                self.browser.quit()
            except Exception:
                pass
        self.bridge.stop()
        self.sim.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
