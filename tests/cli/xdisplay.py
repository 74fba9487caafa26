"""A virtual X display for window tests, and what a desktop does to windows:
find a top-level window by title (and owner pid), close it as a window
manager does (WM_DELETE_WINDOW), take a screenshot of the screen.

Xlib is reached through ctypes (libX11 comes with the window toolkit), the
screenshot through ImageMagick's `import`. Command line, for tests in other
languages:  python3 xdisplay.py wait-window DISPLAY TITLE PID TIMEOUT
            python3 xdisplay.py click DISPLAY X Y
"""

import ctypes
import os
import subprocess
import sys
import time

_x = None
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_errors = _ERROR_HANDLER(lambda display, event: 0)


def _xlib():
    global _x
    if _x is None:
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                         ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_void_p)]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        # Windows come and go while they are looked at: an error about one
        # that is gone is ignored (Xlib's default handler ends the process).
        x.XSetErrorHandler(_ignore_errors)
        _x = x
    return _x


class _WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


_IS_VIEWABLE = 2
_CLIENT_MESSAGE = 33
_XA_CARDINAL = 6


class Window:
    """A mapped top-level window: its id, title, owner's pid and size."""

    def __init__(self, wid, title, pid, width, height):
        self.wid, self.title, self.pid, self.width, self.height = wid, title, pid, width, height

    def __repr__(self):
        return f"Window({self.wid:#x}, {self.title!r}, pid={self.pid}, {self.width}x{self.height})"


class Display:
    """An Xvfb server of its own: the server picks a free number. It never
    resets: a server that resets when its last client leaves (every look
    at its windows is a client) drops the clients that connect meanwhile,
    such as an app that is just starting."""

    def __init__(self, width=1600, height=1000):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def _open(self):
        d = _xlib().XOpenDisplay(self.name.encode())
        if not d:
            raise RuntimeError(f"cannot open display {self.name}")
        return d

    def windows(self):
        """The mapped children of the root window that have a title."""
        x = _xlib()
        d = self._open()
        try:
            root, parent = ctypes.c_ulong(), ctypes.c_ulong()
            children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
            if not x.XQueryTree(d, x.XDefaultRootWindow(d), ctypes.byref(root), ctypes.byref(parent),
                                ctypes.byref(children), ctypes.byref(n)):
                return []
            ids = [children[i] for i in range(n.value)]
            if children:
                x.XFree(children)
            pid_atom = x.XInternAtom(d, b"_NET_WM_PID", 0)
            found = []
            for wid in ids:
                attrs = _WindowAttributes()
                if not x.XGetWindowAttributes(d, wid, ctypes.byref(attrs)) or attrs.map_state != _IS_VIEWABLE:
                    continue
                name = ctypes.c_char_p()
                if not x.XFetchName(d, wid, ctypes.byref(name)) or not name.value:
                    continue
                title = name.value.decode("utf-8", "replace")
                x.XFree(name)
                found.append(Window(wid, title, self._pid(d, wid, pid_atom), attrs.width, attrs.height))
            return found
        finally:
            x.XCloseDisplay(d)

    @staticmethod
    def _pid(d, wid, atom):
        x = _xlib()
        typ, fmt, n, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        prop = ctypes.c_void_p()
        if x.XGetWindowProperty(d, wid, atom, 0, 1, 0, _XA_CARDINAL, ctypes.byref(typ), ctypes.byref(fmt),
                                ctypes.byref(n), ctypes.byref(after), ctypes.byref(prop)) != 0:
            return None
        try:
            if n.value < 1 or not prop.value:
                return None
            return ctypes.cast(prop, ctypes.POINTER(ctypes.c_ulong))[0]
        finally:
            if prop.value:
                x.XFree(prop)

    def wait_window(self, title, pid=None, timeout=90):
        """The first mapped window with `title` (owned by `pid` when given)."""
        deadline = time.monotonic() + timeout
        while True:  # looks at least once, also with no time to wait
            for w in self.windows():
                if w.title == title and (pid is None or w.pid == pid):
                    return w
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.1)

    def window_class(self, wid):
        """A window's WM_CLASS: (instance name, class name)."""
        class _ClassHint(ctypes.Structure):
            _fields_ = [("res_name", ctypes.c_char_p), ("res_class", ctypes.c_char_p)]
        x = _xlib()
        x.XGetClassHint.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_ClassHint)]
        d = self._open()
        try:
            hint = _ClassHint()
            if not x.XGetClassHint(d, wid, ctypes.byref(hint)):
                return None
            return (hint.res_name or b"").decode(), (hint.res_class or b"").decode()
        finally:
            x.XCloseDisplay(d)

    def close_window(self, wid):
        """What a window manager's close button does: WM_DELETE_WINDOW."""
        x = _xlib()
        d = self._open()
        try:
            ev = _ClientMessage()
            ev.type = _CLIENT_MESSAGE
            ev.window = wid
            ev.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
            ev.format = 32
            ev.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
            ev.l[1] = 0  # CurrentTime
            x.XSendEvent(d, wid, 0, 0, ctypes.byref(ev))
            x.XFlush(d)
        finally:
            x.XCloseDisplay(d)

    def click(self, x, y):
        """A press and release of the first mouse button at (x, y) of the
        screen, as the user's hand makes it (XTest)."""
        x11 = _xlib()
        xtst = ctypes.CDLL("libXtst.so.6")
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_ulong]
        xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        d = self._open()
        try:
            xtst.XTestFakeMotionEvent(d, -1, x, y, 0)
            x11.XFlush(d)
            xtst.XTestFakeButtonEvent(d, 1, 1, 0)
            xtst.XTestFakeButtonEvent(d, 1, 0, 0)
            x11.XFlush(d)
        finally:
            x11.XCloseDisplay(d)

    def keys(self, *names):
        """Presses and releases each key ("Tab", "Return", or one held with
        others: "Shift_L+Tab"), in order, on the window that has the
        keyboard (XTest)."""
        x11 = _xlib()
        x11.XStringToKeysym.restype = ctypes.c_ulong
        x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        xtst = ctypes.CDLL("libXtst.so.6")
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        d = self._open()
        try:
            for name in names:
                codes = [x11.XKeysymToKeycode(d, x11.XStringToKeysym(k.encode())) for k in name.split("+")]
                for code in codes:
                    xtst.XTestFakeKeyEvent(d, code, 1, 0)
                for code in reversed(codes):
                    xtst.XTestFakeKeyEvent(d, code, 0, 0)
                x11.XFlush(d)
        finally:
            x11.XCloseDisplay(d)

    def find_colour(self, path, colour, region=None):
        """The centre (x, y) of the pixels of exactly `colour` ("#00F0FF")
        in a screenshot, within `region` (w, h, x, y) when given; None when
        there are none."""
        args = ["convert", path]
        if region:
            w, h, x, y = region
            args += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        args += ["-fill", "black", "+opaque", colour, "-trim", "-format", "%@ %w", "info:"]
        p = subprocess.run(args, capture_output=True, text=True, timeout=60)
        geometry = p.stdout.strip().split(" ")[0]
        try:
            size, ox, oy = geometry.split("+")
            w, h = (int(v) for v in size.split("x"))
        except ValueError:
            return None
        if w <= 1 and h <= 1 and "black" in p.stderr:
            return None
        base_x, base_y = (region[2], region[3]) if region else (0, 0)
        return base_x + int(ox) + w // 2, base_y + int(oy) + h // 2

    def screenshot(self, path):
        """Whether the screen was written to `path` (PNG)."""
        p = subprocess.run(["import", "-display", self.name, "-window", "root", path], timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return p.returncode == 0


def colours(path):
    """How many distinct colours an image has (1 for a blank screen, 0 for
    a file that is no image)."""
    p = subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True, timeout=60)
    try:
        return int(p.stdout.strip()) if p.returncode == 0 else 0
    except ValueError:
        return 0


def main(argv):
    if len(argv) == 6 and argv[1] == "wait-window":
        class _Named(Display):
            def __init__(self, name):  # an existing server
                self.name = name
        w = _Named(argv[2]).wait_window(argv[3], int(argv[4]) if argv[4] != "-" else None, float(argv[5]))
        if w is None:
            return 1
        print(f"{w.wid} {w.width} {w.height}")
        return 0
    if len(argv) == 5 and argv[1] == "click":
        class _Named(Display):
            def __init__(self, name):  # an existing server
                self.name = name
        _Named(argv[2]).click(int(argv[3]), int(argv[4]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
