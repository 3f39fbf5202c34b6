"""The viewer in a real browser: `yarvel view` as a subprocess, headless Chromium on its page.

Starts `yarvel view ROBOT` on a free loopback port, opens the page in headless
Chromium (software WebGL) driven through the DevTools protocol, and takes
screenshots until the robot is drawn: the canvas is not blank and pixels of the
robot's colour cover the middle of the picture. The last screenshot is written to
--output (docs/view.png for the README). Prints the time from the viewer's start
to the first frame with the robot. Then the browser opens a page of a second
local origin (another port) whose script connects to the viewer's websocket: the
viewer must refuse it (close code 1008, not one message) and log the refusal.
Ctrl-C then stops the viewer: exit status 0 or 130 and no traceback. Exit status 0
when every check passed.

    python scripts/view_browser_check.py [--output docs/view.png]
"""

import argparse
import base64
import functools
import http.server
import io
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
# arm6's links are orange (rgba 1.0 0.42 0.04): easy to tell from the grey page.
ROBOT = ["arm6", "--end", "tool0", "--q", "0.4", "-0.5", "0.9", "0", "0.9", "0"]
ROBOT_RGB = np.array([255, 107, 10])
WINDOW = (1200, 800)
# The page warns that WebGL runs in software, as it does here: not in the README's picture.
HIDE_NOTIFICATIONS = """
for (const n of document.querySelectorAll('[class*="Notification-root"]')) n.remove();
"""


def find_chromium():
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        sys.exit("no chromium (bash scripts/setup.sh --browser installs it)")
    return chromium


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_line(stream, needle, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = stream.readline()
        if needle in line:
            return line
        if not line:
            break
    raise RuntimeError(f"no '{needle}' from the viewer")


# Notes the wall-clock time (ms since the epoch) of the page's first WebGL draw call
# with at least window.__bigDraw indices: the first frame that draws a mesh of the robot.
FIRST_DRAW_HOOK = """
(() => {
  for (const proto of [WebGLRenderingContext.prototype, WebGL2RenderingContext.prototype]) {
    const draw = proto.drawElements;
    proto.drawElements = function (...args) {
      if (window.__firstBigDraw === undefined && args[1] >= (window.__bigDraw || 300)) {
        window.__firstBigDraw = performance.timeOrigin + performance.now();
      }
      return draw.apply(this, args);
    };
  }
})();
"""


class DevTools:
    """A headless Chromium showing `url`, driven through the DevTools protocol."""

    def __init__(self, chromium, port, profile, url, big_draw=300):
        self.process = subprocess.Popen(
            [
                chromium,
                "--headless",
                "--no-sandbox",
                "--use-gl=angle",
                "--use-angle=swiftshader",
                "--enable-unsafe-swiftshader",
                "--no-first-run",
                "--disable-gpu-sandbox",
                "--disable-site-isolation-trials",
                f"--window-size={WINDOW[0]},{WINDOW[1]}",
                f"--remote-debugging-port={port}",
                f"--user-data-dir={profile}",
                "about:blank",
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        from websockets.sync.client import connect

        self.socket = connect(self._page_socket(port), max_size=None, open_timeout=30)
        self.next_id = 0
        self.call("Page.enable")
        self.call(
            "Page.addScriptToEvaluateOnNewDocument",
            source=f"window.__bigDraw = {int(big_draw)};" + FIRST_DRAW_HOOK,
        )
        self.call("Page.navigate", url=url)

    @staticmethod
    def _page_socket(port):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=2) as r:
                    pages = [t for t in json.load(r) if t.get("type") == "page"]
                if pages:
                    return pages[0]["webSocketDebuggerUrl"]
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("Chromium's DevTools did not answer")

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(self.socket.recv(timeout=60))
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def first_big_draw(self, timeout):
        """Wall-clock time (time.time()) of the first draw of a mesh, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            reply = self.call(
                "Runtime.evaluate", expression="window.__firstBigDraw || 0", returnByValue=True
            )
            if reply["result"].get("value"):
                return reply["result"]["value"] / 1000.0
            time.sleep(0.05)
        return None

    def wait_for(self, expression, timeout):
        """The value of `expression` once it is truthy, or None after `timeout` s."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            reply = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
            if reply["result"].get("value"):
                return reply["result"]["value"]
            time.sleep(0.05)
        return None

    def screenshot(self):
        return base64.b64decode(self.call("Page.captureScreenshot", format="png")["data"])

    def close(self):
        self.socket.close()
        self.process.terminate()
        self.process.wait(timeout=10)


# A page of another origin that connects to the viewer as its own page would, and
# notes what it gets: window.__probe = {opened, messages, closed, code}.
FOREIGN_PAGE = """<!doctype html><title>another site</title><script>
window.__probe = {opened: false, messages: 0, closed: false, code: null};
const socket = new WebSocket("ws://127.0.0.1:VIEWER_PORT", ["PROTOCOL"]);
socket.onopen = () => { window.__probe.opened = true; };
socket.onmessage = () => { window.__probe.messages += 1; };
socket.onclose = (event) => { window.__probe.closed = true; window.__probe.code = event.code; };
</script>"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def foreign_page_failures(browser, viewer_port):
    """Serves FOREIGN_PAGE from a second local origin, shows it in `browser` and
    returns what went wrong: the viewer must close the connection with 1008 before
    sending a message."""
    import viser

    page = FOREIGN_PAGE.replace("VIEWER_PORT", str(viewer_port))
    with (
        tempfile.TemporaryDirectory() as folder,
        http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(QuietHandler, directory=folder)
        ) as site,
    ):
        (pathlib.Path(folder) / "index.html").write_text(
            page.replace("PROTOCOL", f"viser-v{viser.__version__}")
        )
        threading.Thread(target=site.serve_forever, daemon=True).start()
        try:
            browser.call("Page.navigate", url=f"http://127.0.0.1:{site.server_address[1]}/")
            probe = browser.wait_for(
                "window.__probe && window.__probe.closed && window.__probe", timeout=30
            )
        finally:
            site.shutdown()
    if probe is None:
        return ["a page of another origin kept its connection to the viewer"]
    if probe["messages"] or probe["code"] != 1008:
        return [
            f"a page of another origin was answered: {probe['messages']} messages, "
            f"closed with {probe['code']}"
        ]
    return []


def pixels(png):
    from PIL import Image

    return np.asarray(Image.open(io.BytesIO(png)).convert("RGB")).astype(int)


def robot_mask(image):
    return np.abs(image - ROBOT_RGB).max(axis=2) < 60


def robot_drawn(image):
    """The canvas is not blank and the robot's colour covers a fair patch in the middle."""
    height, width, _ = image.shape
    middle = robot_mask(image)[height // 6 : 5 * height // 6, width // 6 : 5 * width // 6]
    return image.std() > 5 and middle.sum() > 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--output", default=str(ROOT / "docs" / "view.png"))
    parser.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()
    chromium = find_chromium()
    yarvel = pathlib.Path(sys.executable).parent / "yarvel"
    port = free_port()
    start, started_at = time.monotonic(), time.time()
    # Ctrl-C's default action in the viewer, which inherits it ignored when this script
    # runs as a background job: the check ends it with SIGINT.
    viewer = subprocess.Popen(
        [str(yarvel), "view", *ROBOT, "--port", str(port)],
        text=True,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    failures = []
    try:
        wait_for_line(viewer.stdout, "(Ctrl-C to stop)", 30)
        with tempfile.TemporaryDirectory() as profile:
            browser = DevTools(chromium, free_port(), profile, f"http://127.0.0.1:{port}")
            try:
                drawn_at = browser.first_big_draw(args.timeout)
                image, png = None, b""
                while time.monotonic() - start < args.timeout:
                    png = browser.screenshot()
                    image = pixels(png)
                    if robot_drawn(image):
                        break
                    time.sleep(0.1)
                # The page fades in its panel and settles the camera: the picture for the
                # README is taken once that is over.
                time.sleep(2.0)
                browser.call("Runtime.evaluate", expression=HIDE_NOTIFICATIONS)
                png = browser.screenshot()
                image = pixels(png)
                failures += foreign_page_failures(browser, port)
            finally:
                browser.close()
        pathlib.Path(args.output).write_bytes(png)
        if image is None or not robot_drawn(image):
            failures.append(f"no robot drawn in {args.timeout:.0f} s (see {args.output})")
        else:
            first = f"{drawn_at - started_at:.2f} s" if drawn_at else "not seen"
            print(
                f"view: first frame drawing the robot {first} after `yarvel view` started "
                f"(software WebGL); screenshot written to {args.output}"
            )
    finally:
        viewer.send_signal(signal.SIGINT)
        try:
            _, stderr = viewer.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            viewer.kill()
            _, stderr = viewer.communicate()
            failures.append("the viewer did not stop on Ctrl-C")
    if viewer.returncode not in (0, 130):
        failures.append(f"the viewer ended with status {viewer.returncode}")
    if "refused a connection from a page of 'http://127.0.0.1:" not in stderr:
        failures.append(f"the viewer did not log the refused page:\n{stderr}")
    if "Traceback" in stderr:
        failures.append(f"the viewer printed a traceback:\n{stderr}")
    for failure in failures:
        print(f"view_browser_check: FAILED: {failure}", file=sys.stderr)
    print(f"{1 - bool(failures)} passed, {int(bool(failures))} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    os.environ.setdefault("PYTHONUNBUFFERED", "1")
    sys.exit(main())
