"""What the desktop tests use to work the app as a screen reader user would: the app's AT-SPI
tree, its elements found by identifier (their accessible description) or by name and role, their
actions, states and text; and the X desktop's screen, clipboard and window sizes."""
import os
import subprocess
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402
import pyatspi  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
BIN = os.environ["TAVLIN_BIN"]
SOFTWARE_GL = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"
APP = os.path.join(BIN, "tavlin-connect")
HOST = os.path.join(BIN, "tavlin-direct-host")


def wait_for(probe, what, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def states(element):
    return element.getState()


def showing(element):
    try:
        return states(element).contains(pyatspi.STATE_SHOWING)
    except Exception:  # the element went away while we looked
        return False


def enabled(element):
    return states(element).contains(pyatspi.STATE_ENABLED)


def checked(element):
    return states(element).contains(pyatspi.STATE_CHECKED)


def expanded(element):
    return states(element).contains(pyatspi.STATE_EXPANDED)


def expandable(element):
    return states(element).contains(pyatspi.STATE_EXPANDABLE)


def focused(element):
    return states(element).contains(pyatspi.STATE_FOCUSED)


def actions(element):
    try:
        action = element.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def do(element, name):
    action = element.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == name:
            action.doAction(i)
            return
    raise AssertionError(f"{element.name!r} offers no {name}: {actions(element)}")


def press(element):
    do(element, "Press")


def type_into(element, text):
    element.queryEditableText().setTextContents(text)


def press_key(keysym):
    pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)


RETURN = 0xFF0D


class App:
    """tavlin-connect with a configuration folder of its own, and its AT-SPI tree."""

    def __init__(self, config, env=None):
        self.config = config
        environment = dict(os.environ, XDG_CONFIG_HOME=config, TAVLIN_DIRECT_HOST=HOST)
        environment.setdefault("LANGUAGE", "en")
        if os.getuid() == 0:
            environment["QTWEBENGINE_DISABLE_SANDBOX"] = "1"  # Chromium's sandbox refuses root
        environment.update(env or {})
        if "ASAN_OPTIONS" in environment and os.path.exists(SOFTWARE_GL):
            # Mesa unloads its driver when the app's OpenGL context goes at exit; what the driver
            # still held then shows as a leak in an unknown module. Kept loaded, it is reachable.
            environment["LD_PRELOAD"] = SOFTWARE_GL
            environment["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen([APP], env=environment, stdout=self.log, stderr=self.log)
        self.root = wait_for(self._on_the_bus, "the app on the accessibility bus", 60)
        # Read every property afresh: this process runs no event loop that would keep a cache.
        self.root.set_cache_mask(Atspi.Cache.NONE)
        wait_for(lambda: self.windows(), "the main window", 30)

    def _on_the_bus(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            candidate = desktop.getChildAtIndex(i)
            try:
                if candidate is not None and candidate.get_process_id() == self.process.pid:
                    return candidate
            except Exception:
                continue
        return None

    def close(self):
        """Ends the app as a session's end does (SIGTERM, which it takes as a quit); its exit
        status tells whether it went cleanly (a sanitizer's finding ends it otherwise)."""
        self.process.terminate()
        try:
            self.exit_status = self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.exit_status = self.process.wait()
        self.log.seek(0)
        output = self.log.read().decode(errors="replace")
        self.log.close()
        return output

    def windows(self):
        return [w for w in self.root if w is not None and showing(w)]

    def all(self, predicate, within=None):
        found = []

        def walk(node):
            for child in node:
                if child is None:
                    continue
                if not showing(child):
                    continue
                if predicate(child):
                    found.append(child)
                walk(child)

        walk(within if within is not None else self.root)
        return found

    def find(self, identifier, timeout=20):
        """The one shown element whose identifier (accessible description) this is. While a
        window is being built the tree can show an element twice for a moment (seen once in a
        sanitized run, as a setup window opened); only a duplicate that lasts is a failure."""
        shown = 0

        def probe():
            nonlocal shown
            hits = self.all(lambda e: e.description == identifier)
            shown = len(hits)
            return hits[0] if shown == 1 else None
        try:
            return wait_for(probe, f"the element {identifier}", timeout)
        except AssertionError:
            if shown > 1:
                raise AssertionError(f"{shown} elements shown with identifier {identifier}") from None
            raise

    def absent(self, identifier):
        return not self.all(lambda e: e.description == identifier)

    def named(self, name, role=None, timeout=20):
        def probe():
            hits = self.all(lambda e: e.name == name and (role is None or e.getRole() == role))
            return hits[0] if hits else None
        return wait_for(probe, f"an element named {name!r}", timeout)

    def names(self):
        return [e.name for e in self.all(lambda e: bool(e.name))]


def screenshot(path):
    display = os.environ["DISPLAY"]
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "1280x900", "-i", display,
                    "-frames:v", "1", "-y", path], check=True)


def window_screenshot(title, path):
    """The window's own pixels, cut from the screen at its position."""
    window = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True, text=True,
                            check=True).stdout.split()[0]
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
                              check=True).stdout
    values = dict(line.split("=") for line in geometry.split())
    x, y, w, h = (int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", f"{w}x{h}", "-i",
                    f"{os.environ['DISPLAY']}+{x},{y}", "-frames:v", "1", "-y", path], check=True)


def decode_qr(path):
    result = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, text=True)
    return result.stdout.strip()


def clipboard():
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True,
                          timeout=10).stdout


def x_window(title):
    return wait_for(lambda: subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True,
                                           text=True).stdout.split(), f"the window {title}")[0]


def resize_window(title, width, height):
    subprocess.run(["xdotool", "windowsize", x_window(title), str(width), str(height)], check=True)


def focus_window(title):
    """Gives the window the keyboard, as a window manager would on a click (the test desktop has
    none)."""
    subprocess.run(["xdotool", "windowfocus", "--sync", x_window(title)], check=True)


def minimum_size(title):
    """The minimum size the window asks the window manager for (WM_NORMAL_HINTS)."""
    hints = subprocess.run(["xprop", "-id", x_window(title), "WM_NORMAL_HINTS"], capture_output=True, text=True,
                           check=True).stdout
    for line in hints.splitlines():
        if "minimum size" in line:
            width, height = line.split(":")[1].split(" by ")
            return int(width), int(height)
    return None


class PingNavidrome:
    """tests/fixtures/ping_navidrome.py: user alice, password secret."""

    def __init__(self, *arguments, listen="127.0.0.1:0"):
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(FIXTURES, "ping_navidrome.py"),
                                         "--listen", listen, *arguments], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def close(self):
        self.process.kill()
        self.process.wait()
