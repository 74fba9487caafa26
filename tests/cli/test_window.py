"""The app's own window from the built binary, on a virtual X display of
each test's own: the console shown in the window, the window's close and a
termination request ending the app, the browser path when the display
cannot be opened, and the command line never loading the window toolkit."""

import html.parser
import os
import re
import signal
import subprocess
import time
import unittest
import urllib.request

from harness import ORVEL, OrvelTest, StoreTestCase, free_port, ping
import xdisplay

OUTPUT = os.path.join(os.environ.get("ORVEL_TEST_OUTPUT", "/tmp/orvel-test-output"), "app-window")
TOOLKIT = ("libwebkit2gtk", "libgtk-3", "libgdk-3")


class WindowTest(OrvelTest):
    def setUp(self):
        super().setUp()
        self.display = xdisplay.Display()
        self.addCleanup(self.display.close)
        self.env.update({
            "DISPLAY": self.display.name,
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_RUNTIME_DIR": self.tmp,
        })
        self.port = free_port()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.communicate(timeout=60)
        super().tearDown()

    def start_app(self, env=None, extra_env=None):
        e = dict(self.env)
        e.update(env or {})
        e.update(extra_env or {})
        p = subprocess.Popen([ORVEL, "app", "--no-install", "--listen", f"127.0.0.1:{self.port}"], env=e,
                             cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def wait_serving(self, p, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and p.poll() is None:
            if ping(self.port) == 204:
                return True
            time.sleep(0.1)
        return False

    def wait_window(self, p):
        """The app's window; fails at once, with what the app said, if the
        app ends first."""
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            w = self.display.wait_window("orvel-store", pid=p.pid, timeout=0.5)
            if w is not None:
                return w
            if p.poll() is not None:
                out, err = p.communicate(timeout=60)
                self.fail(f"the app ended with status {p.returncode} before its window showed: {out!r} {err!r}")
        if p.poll() is None:
            p.kill()
        out, err = p.communicate(timeout=60)
        self.fail(f"no window; windows: {self.display.windows()}; the app said: {out!r} {err!r}")

    def screenshot_until_drawn(self, name, timeout=90):
        """A screenshot once the page is drawn (a blank screen has one colour)."""
        os.makedirs(OUTPUT, exist_ok=True)
        path = os.path.join(OUTPUT, name)
        deadline = time.monotonic() + timeout
        while True:
            n = xdisplay.colours(path) if self.display.screenshot(path) else 0
            if n > 100 or time.monotonic() > deadline:
                return path, n
            time.sleep(0.25)

    def test_window_shows_the_console_and_closing_it_ends_the_app(self):
        p = self.start_app()
        w = self.wait_window(p)
        self.assertEqual((w.width, w.height), (1280, 840))
        self.assertTrue(self.wait_serving(p))
        path, n = self.screenshot_until_drawn("console.png")
        self.assertGreater(n, 100, f"the window shows nothing: {path}")
        # The web view keeps its data under the home folder.
        self.assertTrue(os.path.isdir(os.path.join(self.home, "appdata")))

        self.display.close_window(w.wid)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(out, "")  # no browser fallback
        self.assertNotIn("shutting down", err)  # the window stops without a word
        self.assertEqual(ping(self.port), 0)
        self.assertIsNone(self.display.wait_window("orvel-store", timeout=0))

    def test_termination_request_ends_the_app_within_five_seconds(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.port = free_port()
                p = self.start_app()
                self.wait_window(p)
                self.assertTrue(self.wait_serving(p))
                started = time.monotonic()
                p.send_signal(sig)
                out, err = p.communicate(timeout=60)
                took = time.monotonic() - started
                # Ending by itself (status 0) is ending before the 5-second
                # grace, after which the signal ends the process.
                self.assertEqual(p.returncode, 0, err)
                self.assertLess(took, 5.0)
                self.assertNotIn("shutting down", err)
                self.assertEqual(ping(self.port), 0)
                self.assertIsNone(self.display.wait_window("orvel-store", pid=p.pid, timeout=0))

    def test_a_display_that_cannot_be_opened_takes_the_browser_path(self):
        # A display name with no server behind it: no window; the browser
        # path runs and the app serves until a signal.
        number = 0
        while os.path.exists(f"/tmp/.X11-unix/X{1900 + number}"):
            number += 1
        p = self.start_app(env={"DISPLAY": f":{1900 + number}"})
        self.assertTrue(self.wait_serving(p))
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("shutting down\u2026\n", err)  # the browser path's serve loop

    def test_without_a_display_the_toolkit_is_not_loaded(self):
        p = self.start_app(env={"DISPLAY": "", "WAYLAND_DISPLAY": ""})
        self.assertTrue(self.wait_serving(p))
        with open(f"/proc/{p.pid}/maps") as f:
            maps = f.read()
        # The maps are those of the serving program (its own libraries are
        # there), and no toolkit library is among them.
        self.assertIn("libsqlite3", maps)
        self.assertEqual([lib for lib in TOOLKIT if lib in maps], [])
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        # Nothing was opened, and the app says so.
        self.assertIn("(no window or browser could be opened here \u2014 open the link below)", out)
        self.assertNotIn("opened in your browser", out)

    def test_the_command_line_never_loads_the_window_toolkit(self):
        # The dynamic loader names every library it maps, dlopen's included;
        # the window itself shows that the check sees the toolkit.
        # (LD_DEBUG_OUTPUT: the loader's notes go to files named by pid.)
        trace = os.path.join(self.tmp, "ld")
        ld = {"LD_DEBUG": "files", "LD_DEBUG_OUTPUT": trace}

        def mapped(pid):
            with open(f"{trace}.{pid}") as f:
                return f.read()

        p = self.start_app(extra_env=ld)
        self.wait_window(p)
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=60)
        self.assertIn("libwebkit2gtk-4.1.so.0", mapped(p.pid))

        for args in (["version"], ["help"], ["list"], ["nosuchcommand"]):
            with self.subTest(args=args):
                e = dict(self.env, **ld)
                c = subprocess.Popen([ORVEL, *args], env=e, cwd=self.tmp, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
                c.wait(timeout=60)
                notes = mapped(c.pid)
                self.assertIn("file=", notes)
                self.assertEqual([lib for lib in TOOLKIT if lib in notes], [])


class _Focusable(html.parser.HTMLParser):
    """The elements that Tab visits, in document order, as (tag, attrs,
    text) with the text that follows each start tag."""

    def __init__(self):
        super().__init__()
        self.found = []
        self.details = []  # for each enclosing <details>: whether it is open

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        # What a closed <details> holds, past its summary, is not visited;
        # neither is a disabled or hidden control.
        shown = all(self.details[:-1]) and (tag == "summary" or not self.details or self.details[-1])
        if tag == "details":
            self.details.append(shown and "open" in a)
        if not shown or "disabled" in a or "hidden" in a:
            return
        if ((tag == "a" and "href" in a) or tag in ("button", "select", "textarea", "summary") or
                (tag == "input" and a.get("type") != "hidden") or a.get("tabindex") == "0"):
            self.found.append([tag, a, ""])

    def handle_endtag(self, tag):
        if tag == "details" and self.details:
            self.details.pop()

    def handle_data(self, data):
        if self.found and len(self.found[-1][2]) < 80:
            self.found[-1][2] += data


def tabs_to(page, match):
    """How many presses of Tab focus the first element `match` accepts."""
    p = _Focusable()
    p.feed(page)
    for i, (tag, attrs, text) in enumerate(p.found):
        if match(tag, attrs, text.strip()):
            return i + 1
    raise AssertionError("no such element on the page")


class WindowPageTest(StoreTestCase):
    """The app's window against the local store, driven from the keyboard
    and looked at in screenshots; a link opener of ours on PATH records the
    links that the window hands to the user's browser."""

    def setUp(self):
        super().setUp()
        self.display = xdisplay.Display()
        self.addCleanup(self.display.close)
        self.opened = os.path.join(self.tmp, "opened")
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.opened}"\n')
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        self.env.update({
            "DISPLAY": self.display.name,
            "PATH": f"{bindir}:/usr/bin:/bin",
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_RUNTIME_DIR": self.tmp,
        })
        self.port = free_port()

    def page(self, path):
        """A page as the window gets it (with the app's launch key)."""
        with open(os.path.join(self.home, "console-secret")) as f:
            key = f.read().strip()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", headers={"Authorization": f"Bearer {key}"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.read().decode()

    def shot(self, name):
        os.makedirs(OUTPUT, exist_ok=True)
        path = os.path.join(OUTPUT, name)
        self.assertTrue(self.display.screenshot(path))
        return path

    def same(self, a, b):
        p = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True, timeout=60)
        return p.stderr.strip() == "0"

    def settled(self, name, previous=None, timeout=90):
        """A screenshot once the window shows a drawn page other than
        `previous` and has stopped changing."""
        deadline = time.monotonic() + timeout
        last = None
        n = 0
        while time.monotonic() < deadline:
            n += 1
            path = self.shot(f"{name}-{n % 2}.png")
            drawn = xdisplay.colours(path) > 100 and (previous is None or not self.same(path, previous))
            if drawn and last is not None and self.same(path, last):
                final = os.path.join(OUTPUT, f"{name}.png")
                os.replace(path, final)
                return final
            last = path if drawn else None
            time.sleep(0.2)
        self.fail(f"the window never settled on a new page ({name})")

    def follow(self, path, match, name, previous):
        """Tab to the element on the page at `path` and press Return."""
        self.display.keys(*["Tab"] * tabs_to(self.page(path), match), "Return")
        return self.settled(name, previous)



class WindowLinkTest(WindowPageTest):
    """Links out of the console, clicked in the app's window, open in the
    user's browser, and the window keeps showing the console."""

    def test_view_on_the_web_opens_in_the_browser_and_the_window_stays(self):
        self.store.admin("/_admin/agent", {"owner": "acme", "slug": "pdf", "description": "PDF summaries",
                                           "files": {"main.py": "def run(inputs):\n    return {}\n"}})
        rc, out, err = self.orvel("install", "acme/pdf")
        self.assertEqual(rc, 0, err)
        self.add_user("tok-ada", email="ada@example.com")
        self.save_sign_in("tok-ada", "ada@example.com")

        p = subprocess.Popen([ORVEL, "app", "--no-install", "--listen", f"127.0.0.1:{self.port}"], env=self.env,
                             cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        window = self.display.wait_window("orvel-store", pid=p.pid, timeout=90)
        self.assertIsNotNone(window, p.stderr)
        # The class that the launchers name as their StartupWMClass.
        self.assertEqual(self.display.window_class(window.wid), ("orvel-store", "orvel-store"))
        home = self.settled("home")
        library = self.follow("/", lambda t, a, x: a.get("href") == "/library", "library", home)
        link = re.search(r'href="(/agents/[^"/]+)"', self.page("/library"))
        self.assertIsNotNone(link)
        agent = self.follow("/library", lambda t, a, x: a.get("href") == link.group(1), "agent", library)
        self.assertFalse(os.path.exists(self.opened))

        self.display.keys(*["Tab"] * tabs_to(self.page(link.group(1)), lambda t, a, x: x == "View on the web"),
                          "Return")
        deadline = time.monotonic() + 30
        while not os.path.exists(self.opened) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(self.opened), "the link opener was never started")
        with open(self.opened) as f:
            self.assertEqual(f.read(), f"{self.store.url}/agents/acme/pdf\n")
        # The window shows the agent's page still, with the link focused.
        after = self.settled("after-click")
        self.assertFalse(self.same(after, home))
        self.assertIsNotNone(self.display.wait_window("orvel-store", pid=p.pid, timeout=0))
        self.assertEqual(ping(self.port), 204)
        self.assertEqual(len(self.display.windows()), 1, self.display.windows())

        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)


def _changed(a, b, out):
    """A mask (white where they differ) of two screenshots."""
    subprocess.run(["convert", a, b, "-compose", "difference", "-composite", "-colorspace", "gray", "-threshold", "0",
                    out], check=True, timeout=60)
    return out


def _box(mask):
    """The bounding box (w, h, x, y) of the white pixels of a mask, or None."""
    p = subprocess.run(["convert", mask, "-format", "%@", "info:"], capture_output=True, text=True, timeout=60)
    m = re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", p.stdout.strip())
    return tuple(int(v) for v in m.groups()) if m else None


def _histogram(path, box):
    """(count, (r, g, b)) of every colour inside `box` (w, h, x, y), most
    frequent first."""
    w, h, x, y = box
    p = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "-format", "%c",
                        "histogram:info:-"], capture_output=True, text=True, timeout=60, check=True)
    out = []
    for line in p.stdout.splitlines():
        m = re.match(r"\s*(\d+):\s*\(\s*(\d+),\s*(\d+),\s*(\d+)", line)
        if m:
            out.append((int(m.group(1)), tuple(int(v) for v in m.groups()[1:])))
    return sorted(out, reverse=True)


class WindowControlsTest(WindowPageTest):
    """The app's window (WebKitGTK) draws the console's drop-downs in the
    console's dark style, as chromium does: each select is found on the
    screen by its focus border (what changes when Tab reaches it and when
    Tab leaves it), and inside it the screenshot holds the console's dark
    control colour with the light text on it, not the desktop's light
    box."""

    PANEL = (0x13, 0x13, 0x1C)  # the controls' background in console.css

    def tab(self, at, to):
        """Moves the keyboard focus from the `at`-th focusable element of
        the page (0: none yet) to the `to`-th, with Tab or Shift+Tab."""
        if to > at:
            self.display.keys(*["Tab"] * (to - at))
        elif to < at:
            self.display.keys(*["Shift_L+Tab"] * (at - to))

    def select_look(self, path, name, match, previous, at=0):
        """Tabs onto the select of the page at `path` that `match` accepts
        (the focus is on the `at`-th element) and returns the screenshot,
        the select's box on it, the colours inside the box and where the
        focus ends (the element after the select)."""
        n = tabs_to(self.page(path), match)
        self.tab(at, n - 1)
        before = self.settled(f"{name}-before", previous)
        self.display.keys("Tab")
        on = self.settled(f"{name}", before)
        self.display.keys("Tab")
        after = self.settled(f"{name}-after", on)
        both = os.path.join(OUTPUT, f"{name}-border.png")
        subprocess.run(["convert", _changed(before, on, os.path.join(OUTPUT, f"{name}-in.png")),
                        _changed(on, after, os.path.join(OUTPUT, f"{name}-out.png")), "-compose", "multiply",
                        "-composite", both], check=True, timeout=60)
        box = _box(both)
        self.assertIsNotNone(box, f"no focus border of {name} on the screen: {on}")
        w, h, x, y = box
        self.assertGreater(w, 40, box)
        self.assertGreater(h, 20, box)
        inner = (w - 8, h - 8, x + 4, y + 4)
        return after, box, _histogram(on, inner), n + 1

    def assert_dark(self, name, shot, box, colours):
        count, top = colours[0]
        total = sum(c for c, _ in colours)
        self.assertTrue(all(abs(a - b) <= 6 for a, b in zip(top, self.PANEL)),
                        f"{name}: the select's inside is mostly {top}, not the console's {self.PANEL} ({shot} {box})")
        self.assertGreater(count, total // 2, f"{name}: {colours[:5]}")
        # Its label is drawn in the light text colour on that dark box.
        light = sum(c for c, rgb in colours if min(rgb) >= 180)
        self.assertGreater(light, 5, f"{name}: no light text in the select ({shot} {box}): {colours[:8]}")

    def test_selects_are_drawn_dark_in_the_window(self):
        self.add_user("tok-ada", email="ada@example.com")
        self.save_sign_in("tok-ada", "ada@example.com")
        p = subprocess.Popen([ORVEL, "app", "--no-install", "--listen", f"127.0.0.1:{self.port}"], env=self.env,
                             cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        window = self.display.wait_window("orvel-store", pid=p.pid, timeout=90)
        self.assertIsNotNone(window, p.stderr)
        home = self.settled("home")

        store = self.follow("/", lambda t, a, x: a.get("href") == "/store", "store", home)
        last, box, colours, at = self.select_look("/store", "store-sort", lambda t, a, x: t == "select", store)
        self.assert_dark("the Store's sort", os.path.join(OUTPUT, "store-sort.png"), box, colours)

        self.tab(at, tabs_to(self.page("/store"), lambda t, a, x: a.get("href") == "/vault"))
        self.display.keys("Return")
        last = self.settled("vault", last)
        at = 0
        for sel in ("local-runtime", "key-purpose"):
            with self.subTest(select=sel):
                last, box, colours, at = self.select_look("/vault", f"vault-{sel}",
                                                          lambda t, a, x, sel=sel: a.get("id") == sel, last, at)
                self.assert_dark(sel, os.path.join(OUTPUT, f"vault-{sel}.png"), box, colours)

        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)

if __name__ == "__main__":
    unittest.main()
