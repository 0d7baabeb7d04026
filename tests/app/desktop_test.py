"""Tavlin Connect on a desktop, worked through AT-SPI as a screen reader user would: every control
found by its identifier, read by its name and states, and operated by its actions.

Run by tests/app/desktop.sh (an X server, a session bus with the accessibility bus, the lab world
where music.lab-home.net is a public address with a trusted certificate)."""
import glob
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.request

import pyatspi

from screen_reader import (RETURN, App, PingNavidrome, actions, checked, clipboard, decode_qr, do, enabled,
                           expandable, expanded, focus_window, focused, minimum_size, press, press_key, resize_window,
                           screenshot, showing, type_into, wait_for)

LAB_NAME = os.environ["TAVLIN_LAB_NAME"]
LAB_DIR = os.environ["TAVLIN_LAB_DIR"]

MESSAGES = {
    "invalidAddress": "Enter the server base URL without a username, password, or query.",
    "httpsRequired": "Enter an HTTPS address. Management HTTP on a private IP requires explicit consent.",
    "nonPublicAddress": "This address is not publicly reachable from the internet.",
    "tunnelAddress": "This is a tunnel address. Enter your server's public HTTPS address.",
    "authenticationFailed": "Navidrome rejected the sign-in. Check your account credentials.",
    "incompatibleServer": "The server did not identify itself as Navidrome. Check the Navidrome base URL.",
    "unreachable": "Could not reach the server. Check the address, port, and whether the server is running.",
}


class AppCase(unittest.TestCase):
    app_env = {}

    def setUp(self):
        self.config = tempfile.mkdtemp()
        self.app = App(self.config, self.app_env)

    def tearDown(self):
        log = self.app.close()
        shutil.rmtree(self.config, ignore_errors=True)
        self.assertEqual(self.app.exit_status, 0, f"the app did not end cleanly:\n{log}")

    def open_existing_server(self):
        disclosure = self.app.find("disclose-existing-server")
        if not expanded(disclosure):
            press(disclosure)
        wait_for(lambda: expanded(disclosure), "the section to open")
        return disclosure

    def fill(self, prefix, address, username="alice", password="secret"):
        type_into(self.app.find(f"{prefix}-address"), address)
        type_into(self.app.find(f"{prefix}-username"), username)
        type_into(self.app.find(f"{prefix}-password"), password)

    def status_of(self, identifier):
        return self.app.find(identifier, timeout=30)


class MainWindow(AppCase):
    def test_headings_buttons_and_sections(self):
        app = self.app
        frame = app.windows()[0]
        self.assertEqual(frame.name, "Tavlin Connect")
        headings = [e.name for e in app.all(lambda e: e.getRole() == pyatspi.ROLE_HEADING)]
        self.assertEqual(headings, ["Tavlin Connect", "Stream your library away from home"])
        for identifier, name in [("open-direct-host", "Set up direct connection on this computer"),
                                 ("open-library-editor", "Edit music files from your phone")]:
            button = app.find(identifier)
            self.assertEqual(button.name, name)
            self.assertEqual(button.getRole(), pyatspi.ROLE_PUSH_BUTTON)
            self.assertIn("Press", actions(button))
        language = app.find("select-language")
        self.assertEqual(language.name, "English")
        self.assertIn("Press", actions(language))

        # Both sections start closed; their content is not there until they open.
        disclosure = app.find("disclose-existing-server")
        self.assertEqual(disclosure.name, "Verify an existing server")
        self.assertTrue(expandable(disclosure))
        self.assertFalse(expanded(disclosure))
        self.assertTrue(app.absent("navidrome-address"))
        press(disclosure)
        wait_for(lambda: expanded(disclosure), "the section to open")
        router = app.find("disclose-router-ip")
        self.assertEqual(router.name, "Check router public IP")
        self.assertFalse(expanded(router))
        headings = [e.name for e in app.all(lambda e: e.getRole() == pyatspi.ROLE_HEADING)]
        self.assertEqual(headings, ["Tavlin Connect", "Stream your library away from home",
                                    "Check server from this computer", "Phone external connection"])
        press(router)
        wait_for(lambda: expanded(router), "the router section to open")
        inspect = app.find("inspect-gateway")
        self.assertEqual(inspect.name, "Check router public IP")
        press(disclosure)
        wait_for(lambda: app.absent("navidrome-address"), "the section to close")
        self.assertFalse(expanded(disclosure))

    def test_fields_carry_their_labels_and_a_check_needs_every_input(self):
        self.open_existing_server()
        app = self.app
        for prefix, address_label in [("navidrome", "Server address"), ("phone", "Public HTTPS address")]:
            self.assertEqual(app.find(f"{prefix}-address").name, address_label)
            self.assertEqual(app.find(f"{prefix}-username").name, "Username")
            password = app.find(f"{prefix}-password")
            self.assertEqual(password.name, "Password")
            self.assertEqual(password.getRole(), pyatspi.ROLE_PASSWORD_TEXT)
        # Each text is read once: the drawn field labels are not elements of their own.
        self.assertEqual(app.names().count("Server address"), 1)
        check = app.find("check-connection")
        self.assertEqual(check.name, "Check management connection")
        self.assertFalse(enabled(check))
        self.fill("navidrome", "https://music.lab-home.net", password="")
        self.assertFalse(enabled(check))
        type_into(app.find("navidrome-password"), "secret")
        wait_for(lambda: enabled(check), "the check button to be enabled")

    def test_return_walks_the_fields_and_then_checks(self):
        self.open_existing_server()
        app = self.app
        self.fill("navidrome", "http://music.lab-home.net")
        address = app.find("navidrome-address")
        focus_window("Tavlin Connect")
        address.queryComponent().grabFocus()
        wait_for(lambda: focused(address), "the address field to have the focus")
        press_key(RETURN)
        wait_for(lambda: focused(app.find("navidrome-username")), "the focus on the username")
        press_key(RETURN)
        wait_for(lambda: focused(app.find("navidrome-password")), "the focus on the password")
        press_key(RETURN)
        self.assertEqual(self.status_of("connection-status").name, MESSAGES["httpsRequired"])

    def test_bad_addresses_are_answered(self):
        self.open_existing_server()
        cases = [
            ("navidrome", "ftp://music.lab-home.net", "invalidAddress"),
            ("navidrome", "http://music.lab-home.net", "httpsRequired"),
            ("navidrome", "https://bob:pw@music.lab-home.net", "invalidAddress"),
            ("navidrome", "https://music.lab-home.net/?a=1", "invalidAddress"),
            ("phone", "http://music.lab-home.net", "httpsRequired"),
            ("phone", "https://192.168.1.20", "nonPublicAddress"),
            ("phone", "https://music.trycloudflare.com", "tunnelAddress"),
        ]
        for prefix, address, expected in cases:
            with self.subTest(address=address, form=prefix):
                self.fill(prefix, address)
                status = "phone-connection-status" if prefix == "phone" else "connection-status"
                check = "phone-check-connection" if prefix == "phone" else "check-connection"
                press(self.app.find(check))
                wait_for(lambda: self.status_of(status).name == MESSAGES[expected],
                         f"{expected}, not {self.status_of(status).name!r}")
                # An edit takes the answer away again.
                type_into(self.app.find(f"{prefix}-username"), "bob")
                wait_for(lambda: self.app.absent(status), "the answer to go")

    def test_private_http_needs_consent(self):
        self.open_existing_server()
        app = self.app
        self.fill("navidrome", "http://192.168.1.20:4533")
        consent = app.find("allow-private-http")
        self.assertEqual(consent.name, "Allow HTTP authentication on this private address")
        app.named("HTTP does not provide a server certificate or TLS encryption.")
        check = app.find("check-connection")
        self.assertFalse(enabled(check))
        do(consent, "Toggle")
        wait_for(lambda: checked(consent) and enabled(check), "the consent to enable the check")
        type_into(app.find("navidrome-address"), "http://192.168.1.21:4533")
        wait_for(lambda: not checked(app.find("allow-private-http")), "the consent to be withdrawn")
        self.assertFalse(enabled(check))
        type_into(app.find("navidrome-address"), "https://music.lab-home.net")
        wait_for(lambda: app.absent("allow-private-http"), "the consent box to go")

    def test_management_checks_against_a_server(self):
        self.open_existing_server()
        servers = {"good": PingNavidrome(), "other": PingNavidrome("--kind", "other")}
        closed = PingNavidrome()
        closed.close()
        try:
            cases = [
                (servers["good"], "secret", None),
                (servers["good"], "wrong", "authenticationFailed"),
                (servers["other"], "secret", "incompatibleServer"),
                (closed, "secret", "unreachable"),
            ]
            for server, password, expected in cases:
                with self.subTest(port=server.port, password=password):
                    self.fill("navidrome", f"http://127.0.0.1:{server.port}", password=password)
                    press(self.app.find("check-connection"))
                    if expected is None:
                        status = wait_for(lambda: self.app.all(
                            lambda e: e.description == "connection-status" and e.name == "Verified from this computer"),
                            "the verified status")[0]
                        self.app.named("Navidrome 0.53.3")
                        self.assertTrue(status is not None)
                        # The management form never offers the phone's actions.
                        self.assertTrue(self.app.absent("copy-address"))
                        self.assertTrue(self.app.absent("show-qr"))
                    else:
                        wait_for(lambda: self.status_of("connection-status").name == MESSAGES[expected],
                                 expected)
        finally:
            for server in servers.values():
                server.close()

    def test_phone_address_copy_and_qr(self):
        server = PingNavidrome("--cert", f"{LAB_DIR}/server.pem", "--key", f"{LAB_DIR}/server.key",
                               listen="0.0.0.0:0")
        try:
            self.open_existing_server()
            app = self.app
            address = f"https://{LAB_NAME}:{server.port}"
            self.fill("phone", f"HTTPS://{LAB_NAME}:{server.port}/")
            press(app.find("phone-check-connection"))
            copy = app.find("copy-address", timeout=30)
            self.assertEqual(app.find("phone-connection-status").name, "Verified from this computer")
            app.named("Verify playback on your phone")
            self.assertEqual(copy.name, "Copy address")
            app.named(address)  # the canonical address, as the phone must be given it

            press(copy)
            wait_for(lambda: app.find("copy-address").name == "Copied", "Copied")
            self.assertEqual(clipboard(), address)

            press(app.find("show-qr"))
            sheet = wait_for(lambda: [w for w in app.windows() if w.name == "Phone connection address"],
                             "the QR sheet")[0]
            app.named("Enter this address on the Add Server screen in the Tavlin mobile app.")
            app.find("address-qr")
            shot = os.path.join(self.config, "qr.png")
            time.sleep(0.5)
            screenshot(shot)
            self.assertEqual(decode_qr(shot), address)
            press(app.named("Close", pyatspi.ROLE_PUSH_BUTTON))
            wait_for(lambda: not showing(sheet) or sheet not in app.windows(), "the sheet to close")

            # An edit takes the address, its actions and an open sheet away; a new check shows
            # "Copy address" again.
            press(app.find("show-qr"))
            wait_for(lambda: [w for w in app.windows() if w.name == "Phone connection address"], "the QR sheet")
            type_into(app.find("phone-password"), "secret2")
            wait_for(lambda: app.absent("copy-address"), "the phone actions to go")
            wait_for(lambda: not [w for w in app.windows() if w.name == "Phone connection address"],
                     "the sheet to close with them")
            type_into(app.find("phone-password"), "secret")
            press(app.find("phone-check-connection"))
            self.assertEqual(app.find("copy-address", timeout=30).name, "Copy address")
        finally:
            server.close()

    def test_language_switch_keeps_the_section_open(self):
        app = self.app
        disclosure = self.open_existing_server()
        self.fill("navidrome", "http://music.lab-home.net")
        press(app.find("check-connection"))
        wait_for(lambda: self.status_of("connection-status").name == MESSAGES["httpsRequired"], "the failure")

        press(app.find("select-language"))
        korean = app.named("한국어", pyatspi.ROLE_MENU_ITEM)
        self.assertFalse(checked(korean))
        self.assertTrue(checked(app.named("English", pyatspi.ROLE_MENU_ITEM)))
        press(korean)
        wait_for(lambda: app.find("disclose-existing-server").name == "기존 서버 주소 확인", "Korean")
        self.assertTrue(expanded(app.find("disclose-existing-server")))
        self.assertEqual(app.find("select-language").name, "한국어")
        self.assertEqual(app.find("check-connection").name, "관리 연결 확인")
        self.assertEqual(app.find("navidrome-address").name, "서버 주소")
        # A message already shown keeps the language it was made in, until the next check.
        self.assertEqual(self.status_of("connection-status").name, MESSAGES["httpsRequired"])
        press(app.find("check-connection"))
        wait_for(lambda: self.status_of("connection-status").name.startswith("HTTPS 주소"), "a Korean message")

        # The choice is kept for the next start.
        log = self.app.close()
        self.assertEqual(self.app.exit_status, 0, log)
        self.app = App(self.config)
        self.assertEqual(self.app.find("select-language").name, "한국어")

    def test_the_forms_stand_side_by_side_from_710_points(self):
        self.open_existing_server()
        app = self.app
        for width, side_by_side in [(709, False), (710, True), (405, False)]:
            with self.subTest(width=width):
                resize_window("Tavlin Connect", width, 600)

                def arranged():
                    management = app.find("navidrome-address").queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    phone = app.find("phone-address").queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    beside = phone.x > management.x + management.width and abs(phone.y - management.y) < 5
                    below = phone.y > management.y + management.height
                    return beside if side_by_side else below
                wait_for(arranged, f"the forms' arrangement at {width}")

    def test_the_window_opens_at_800_by_565_and_asks_for_405_by_410_at_least(self):
        extents = self.app.windows()[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        self.assertEqual((extents.width, extents.height), (800, 565))
        self.assertEqual(minimum_size("Tavlin Connect"), (405, 410))


class SetupWindow(AppCase):
    # The page's browser engine (and the GL driver under it) keeps allocations to the end that a
    # sanitized run cannot attribute (their code keeps no frame pointers): with the page shown,
    # the leak check is off. Every other check stays on, and the main window's tests keep it.
    app_env = {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"} if os.environ.get("ASAN_OPTIONS") else {}

    def tearDown(self):
        # The host outlives the app by design; the test ends it through its own API.
        session_file = os.path.join(self.config, "Tavlin Connect Host", "session.json")
        if os.path.exists(session_file):
            with open(session_file) as f:
                session = json.load(f)
            request = urllib.request.Request(f"http://{session['address']}/api/quit", method="POST", data=b"{}",
                                             headers={"Authorization": f"Bearer {session['token']}",
                                                      "Origin": f"http://{session['address']}",
                                                      "Content-Type": "application/json"})
            urllib.request.urlopen(request, timeout=10)
        super().tearDown()

    def test_setup_page_and_the_login_switch(self):
        app = self.app
        press(app.find("open-direct-host"))
        sheet = wait_for(lambda: [w for w in app.windows() if w.name == "Direct connection setup"],
                         "the setup window")[0]
        switch = app.find("restore-at-login", timeout=60)
        self.assertEqual(switch.name, "Restore last direct connection at login")
        # As find() does for an element, a window the tree shows twice while it is built is waited
        # out (seen once in a CI run, under load); a second window would stay and still fail.
        wait_for(lambda: len([w for w in app.windows() if w.name == "Direct connection setup"]) == 1,
                 "one setup window for one press (more than one stayed open)", 10)
        # The host's own page, in the window: its document is reachable too.
        wait_for(lambda: enabled(app.find("restore-at-login")), "the switch to be usable with a host", 60)
        wait_for(lambda: app.all(lambda e: e.getRole() == pyatspi.ROLE_DOCUMENT_WEB), "the page", 60)
        autostart = os.path.join(self.config, "autostart", "tavlin-connect.desktop")
        self.assertFalse(os.path.exists(autostart))
        do(app.find("restore-at-login"), "Toggle")
        wait_for(lambda: os.path.exists(autostart), "the autostart entry")
        wait_for(lambda: checked(app.find("restore-at-login")) and enabled(app.find("restore-at-login")),
                 "the switch to settle on")
        with open(autostart) as f:
            entry = f.read()
        self.assertIn("Exec=\"" + os.path.realpath(os.path.join(os.environ["TAVLIN_BIN"], "tavlin-connect")) +
                      "\" --login-start\n", entry)
        do(app.find("restore-at-login"), "Toggle")
        wait_for(lambda: not os.path.exists(autostart), "the entry to go")
        wait_for(lambda: enabled(app.find("restore-at-login")), "the switch to settle")
        self.assertFalse(checked(app.find("restore-at-login")))

        press(app.find("close-setup"))
        wait_for(lambda: not [w for w in app.windows() if w.name == "Direct connection setup"], "the window to close")
        self.assertFalse(showing(sheet))

    def test_the_page_opens_in_the_apps_language(self):
        # Korean chosen in the app, on an English system: only the app can tell the page.
        self.app.close()
        os.makedirs(os.path.join(self.config, "Tavlin Connect"), exist_ok=True)
        with open(os.path.join(self.config, "Tavlin Connect", "settings.ini"), "w") as f:
            f.write("[General]\ntavlin-connect-lang=ko\n")
        self.app = App(self.config, dict(self.app_env, LANGUAGE="en", LANG="en_US.UTF-8"))
        app = self.app
        self.assertEqual(app.find("select-language").name, "한국어")
        press(app.find("open-direct-host"))
        wait_for(lambda: [w for w in app.windows() if w.name == "직접 연결 설정"], "the setup window in Korean")

        def page_headings():
            documents = app.all(lambda e: e.getRole() == pyatspi.ROLE_DOCUMENT_WEB)
            return documents and [e.name for e in app.all(lambda e: e.getRole() == pyatspi.ROLE_HEADING and e.name,
                                                          within=documents[0])]
        headings = wait_for(page_headings, "the page's headings", 60)
        self.assertTrue(any("\uac00" <= c <= "\ud7a3" for c in headings[0]), headings)

    def test_the_editor_page_has_no_login_switch(self):
        app = self.app
        press(app.find("open-library-editor"))
        wait_for(lambda: [w for w in app.windows() if w.name == "Music file edit permission"], "the editor window")
        wait_for(lambda: app.all(lambda e: e.getRole() == pyatspi.ROLE_DOCUMENT_WEB), "the page", 60)
        self.assertTrue(app.absent("restore-at-login"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
