#!/usr/bin/python3
"""The status page in a real browser.

Starts the controller of this build on the demo program with the HTTPS server
on, puts a recipient on its notification class and makes binary input 1 raise
an alarm that waits for its acknowledgement, and drives headless Chromium (Debian's
package) over the DevTools protocol: it logs in through the form, sees the
demo's objects, acknowledges the alarm with the page's button, and the
acknowledgement reaches the object. A screenshot is kept as
<build>/web_status_page.png. Exit 77 (skipped) when Chromium or
python3-websockets is missing.

    browser_test.py BUILD_DIR SOURCE_DIR [--measure SECONDS]

--measure: after the test, keeps the page open (it polls every 2 s) and prints
the controller's CPU over SECONDS with the page open and then with it closed,
as % of one core.
"""
import asyncio
import base64
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

try:
    import websockets
except ImportError:
    print("SKIP: python3-websockets is not installed (scripts/bootstrap.sh test)")
    sys.exit(77)

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DEADLINE_S = 30


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        t.bind(("127.0.0.1", 0))
        port = t.getsockname()[1]
        u.bind(("127.0.0.1", port))
        return port


def wait_for(what, fn, deadline=DEADLINE_S):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = fn()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class Controller:
    def __init__(self, build, source, work):
        self.work = work
        self.web_port = free_port()
        with open(os.path.join(source, "examples/demo/configuration.json")) as f:
            conf = json.load(f)
        conf["il_conf"]["default_log_path"] = "."
        conf["il_conf"]["bsp_conf"]["IPPort"] = free_port()
        conf["il_conf"]["web"]["port"] = self.web_port
        self.bacnet_port = free_port()
        conf["bacnet_conf"]["bip_conf"]["bacnet_port"] = self.bacnet_port
        with open(os.path.join(work, "configuration.json"), "w") as f:
            json.dump(conf, f, indent=4)
        subprocess.run([os.path.join(build, "qilasm"), "-o", "demo.hex",
                        os.path.join(source, "examples/demo/demo.qil")], cwd=work, check=True)
        klx = os.path.join(build, "klx714")
        for user, role, password in (("admin", "admin", "admin-password"), ("oper", "operator", "operator-password")):
            subprocess.run([klx, "--set-password", user, role], cwd=work, check=True, input=password + "\n",
                           text=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, KLX_SIMULATED_CLOCK="1", KLX_GPIO_ROOT=os.path.join(work, "gpio"))
        self.proc = subprocess.Popen([klx, "demo.hex"], cwd=work, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.output = []
        threading.Thread(target=self._read, daemon=True).start()
        url = "web: https://127.0.0.1:%d/" % self.web_port
        wait_for(url, lambda: any(url in line for line in self.output) and
                 any("Task BACNET Inizializzato" in line for line in self.output))
        self.tls = ssl.create_default_context(cafile=os.path.join(work, "web/cert.pem"))
        self.token = self.call("POST", "login", {"user": "oper", "password": "operator-password"})["token"]

    def _read(self):
        for line in self.proc.stdout:
            self.output.append(line)

    def call(self, method, path, body=None):
        req = urllib.request.Request("https://127.0.0.1:%d/api/%s" % (self.web_port, path), method=method,
                                     data=None if body is None else json.dumps(body).encode())
        req.add_header("Content-Type", "application/json")
        if getattr(self, "token", None):
            req.add_header("Authorization", "Bearer " + self.token)
        with urllib.request.urlopen(req, context=self.tls, timeout=20) as r:
            return json.loads(r.read())

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=30)
        if status != 0:
            raise AssertionError("controller exit status %d:\n%s" % (status, "".join(self.output)))


def spki_pin(cert):
    """SHA-256 of the certificate's public key, base64: Chromium trusts exactly this key."""
    pub = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True, capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub, check=True,
                         capture_output=True).stdout
    import hashlib
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


class Page:
    """One tab over the DevTools protocol."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.errors = []

    async def send(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        await self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), DEADLINE_S))
            if msg.get("id") == my_id:
                if "error" in msg:
                    raise AssertionError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            self.note(msg)

    def note(self, msg):
        method = msg.get("method")
        if method == "Runtime.exceptionThrown":
            self.errors.append(msg["params"]["exceptionDetails"].get("text", "exception"))
        elif method == "Log.entryAdded" and msg["params"]["entry"]["level"] == "error":
            entry = msg["params"]["entry"]
            # Asking for the session before the login is answered 401 by design.
            if not (entry.get("source") == "network" and "status of 401" in entry["text"]):
                self.errors.append(entry["text"])
        elif method == "Runtime.consoleAPICalled" and msg["params"]["type"] == "error":
            self.errors.append(str(msg["params"]["args"]))

    async def eval(self, expression):
        r = await self.send("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise AssertionError("page script failed: %s" % r["exceptionDetails"])
        return r["result"].get("value")

    async def until(self, what, expression, deadline=DEADLINE_S):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            try:
                value = await self.eval(expression)
            except AssertionError:   # the page is still loading
                value = None
            if value:
                return value
            await asyncio.sleep(0.2)
        raise AssertionError("page never showed " + what)

    async def click(self, selector):
        box = await self.eval("(() => { const r = document.querySelector(%s).getBoundingClientRect();"
                              " return [r.x + r.width / 2, r.y + r.height / 2]; })()" % json.dumps(selector))
        for kind in ("mousePressed", "mouseReleased"):
            await self.send("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left", clickCount=1)

    async def type_into(self, selector, text):
        await self.eval("document.querySelector(%s).focus()" % json.dumps(selector))
        await self.send("Input.insertText", text=text)


async def drive(url, port_file, screenshot, measure, controller):
    port, path = open(port_file).read().split()
    async with websockets.connect("ws://127.0.0.1:%s%s" % (port, path), max_size=None) as browser:
        top = Page(browser)
        target = await top.send("Target.createTarget", url="about:blank")

    # A connection of its own to the new tab.
    async with websockets.connect("ws://127.0.0.1:%s/devtools/page/%s" % (port, target["targetId"]),
                                  max_size=None) as ws:
        page = Page(ws)
        for domain in ("Page", "Runtime", "Log"):
            await page.send(domain + ".enable")
        await page.send("Emulation.setDeviceMetricsOverride", width=1280, height=900, deviceScaleFactor=1,
                        mobile=False)
        await page.send("Page.navigate", url=url)
        await page.until("the login form", "!document.getElementById('login-panel').hidden")
        await page.type_into("#login-user", "oper")
        await page.type_into("#login-password", "operator-password")
        await page.click("#login-form button[type=submit]")
        await page.until("the user", "document.getElementById('user').textContent === 'oper (operator)'")
        # The demo's objects, live.
        await page.until("the demo's objects",
                         "[...document.querySelectorAll('#objects tbody tr')].some(r => r.dataset.id ==="
                         " 'analog-value:1' && r.cells[1].textContent === 'Setpoint ambiente'"
                         " && r.cells[2].textContent.startsWith('20'))")
        await page.until("flags and event states", "document.querySelectorAll('#objects .flag').length >= 4 &&"
                         " [...document.querySelectorAll('#objects tbody tr')].some(r =>"
                         " r.dataset.id === 'binary-input:1' && r.cells[4].textContent === 'offnormal')")
        await page.until("the routing table", "document.querySelectorAll('#routing tbody tr').length >= 2")
        # The alarm and its button.
        selector = "#alarms tbody tr[data-id='binary-input:1'] button.ack"
        await page.until("the alarm of binary-input:1", "!!document.querySelector(%s)" % json.dumps(selector))
        await page.until("offnormal to acknowledge", "document.querySelector(\"#alarms tbody"
                         " tr[data-id='binary-input:1']\").cells[4].textContent === 'offnormal'")
        await page.click(selector)
        # The object has it, and the page no longer offers it (another
        # transition may still wait for its own acknowledgement).
        wait_for("to-offnormal acknowledged",
                 lambda: controller.call("GET", "objects/binary-input/1/acked-transitions")["value"][0] is True)
        await page.until("the acknowledgement on the page",
                         "(() => { const r = document.querySelector(\"#alarms tbody tr[data-id='binary-input:1']\");"
                         " return !r || r.cells[4].textContent !== 'offnormal'; })()")
        # A plotted value: the trend of the first analog object has points.
        await page.until("the trend", "document.getElementById('plot-object').options.length > 3")
        shot = await page.send("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        if page.errors:
            raise AssertionError("the page reported errors: %s" % page.errors)
        if measure:
            await asyncio.sleep(2)
            start = controller.cpu_seconds()
            t0 = time.monotonic()
            await asyncio.sleep(measure)
            with_page = (controller.cpu_seconds() - start) / (time.monotonic() - t0) * 100
            await page.send("Page.navigate", url="about:blank")
            await asyncio.sleep(3)
            start = controller.cpu_seconds()
            t0 = time.monotonic()
            await asyncio.sleep(measure)
            idle = (controller.cpu_seconds() - start) / (time.monotonic() - t0) * 100
            print("controller CPU, %% of one core over %d s: page open %.2f, page closed %.2f, cost of the page %.2f"
                  % (measure, with_page, idle, with_page - idle))


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    measure = int(sys.argv[sys.argv.index("--measure") + 1]) if "--measure" in sys.argv else 0
    if not os.path.exists(CHROMIUM):
        print("SKIP: chromium is not installed (scripts/bootstrap.sh test)")
        return 77
    work = tempfile.mkdtemp(prefix="klx-browser-")
    controller = None
    browser = None
    try:
        controller = Controller(build, source, work)
        # A recipient on the demo's notification class, so that the alarm is
        # notified and waits for its acknowledgement.
        subprocess.run([os.path.join(build, "bacnet"), "--port", str(controller.bacnet_port), "add-recipient", "1",
                        "127.0.0.1:%d" % free_port()], check=True, stdout=subprocess.DEVNULL)
        # Binary input 1 raises its alarm (the demo: INTERVENUTO while out of service).
        controller.call("PUT", "objects/binary-input/1/out-of-service", {"value": True})
        controller.call("PUT", "objects/binary-input/1/present-value", {"value": 1})
        wait_for("the alarm", lambda: any(a["id"] == "binary-input:1" and a["event_state"] == "offnormal" and
                                          a["acked"]["to_offnormal"] is False
                                          for a in controller.call("GET", "alarms")))
        profile = os.path.join(work, "chromium")
        browser = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--remote-debugging-port=0",
             "--ignore-certificate-errors-spki-list=" + spki_pin(os.path.join(work, "web/cert.pem")),
             "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(profile, "DevToolsActivePort")
        wait_for("Chromium's DevTools port", lambda: os.path.exists(port_file) and
                 len(open(port_file).read().split()) == 2)
        screenshot = os.path.join(build, "web_status_page.png")
        asyncio.run(drive("https://127.0.0.1:%d/" % controller.web_port, port_file, screenshot, measure, controller))
        print("status page: logged in, objects shown, alarm acknowledged; screenshot " + screenshot)
        return 0
    finally:
        if browser:
            browser.terminate()
            try:
                browser.wait(timeout=20)
            except subprocess.TimeoutExpired:
                browser.kill()
        if controller:
            controller.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
