"""Takes the main window's pictures for docs/app/: the existing-server section open, at both
sides of the 710-point breakpoint, in the scheme the desktop states (TAVLIN_COLOR_SCHEME).

  TAVLIN_BIN=build/bin TAVLIN_COLOR_SCHEME=dark tests/app/desktop.sh python3 tests/app/screenshots.py docs/app
"""
import os
import sys
import tempfile
import time

from screen_reader import App, expanded, press, resize_window, type_into, wait_for, window_screenshot

out = sys.argv[1]
scheme = os.environ["TAVLIN_COLOR_SCHEME"]
app = App(tempfile.mkdtemp())
try:
    disclosure = app.find("disclose-existing-server")
    press(disclosure)
    wait_for(lambda: expanded(disclosure), "the section to open")
    type_into(app.find("navidrome-address"), "http://127.0.0.1:4533")
    type_into(app.find("navidrome-username"), "alice")
    for width, height, name in [(800, 720, "wide"), (709, 900, "narrow")]:
        resize_window("Tavlin Connect", width, height)
        time.sleep(1)
        window_screenshot("Tavlin Connect", os.path.join(out, f"main-window-{name}-{scheme}.png"))
finally:
    app.close()
