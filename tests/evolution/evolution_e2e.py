#!/usr/bin/env python3
"""Evolution with the module from the build tree, end to end, without a desktop.

A session of the test's own (a private session bus with Evolution Data Server,
Xvfb, a recording notification service) holds one contact with two numbers.
Evolution starts on the contacts view with the module in the per-user module
folder; the test right-clicks the contact through the accessibility bus,
chooses the second number in "Dial with Quilldial", and checks that the
simulated phone got its dial command and that the notification named the
contact; then, with no phone attached, that a dial's failure is shown in
Evolution's alert bar with the host's closing line. In English, or with
"de" in a German session: every text the test looks for in German, the
module's own words too.

  evolution_e2e.py QUILLDIAL MODULE NOTIFY_SERVICE [de]

Everything it starts carries a token in its environment; at the end each
process holding the token is ended by its pid (the services the bus started
are re-parented to init by then)."""

import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEADLINE = time.monotonic() + 100
CONTACT = "Erika Mustermann"
# What the session's language makes of the texts the test looks for: the
# card's name is Evolution's, the rest Quilldial's.
TEXTS = {
    "en": {"locale": "C.UTF-8", "card": "Contact: Mustermann, Erika", "title": "Dial with Quilldial",
           "entry": "%s  %s  (dials %s)", "labels": ("work", "mobile"), "dialling": "Dialling %s",
           "closing": "no phone attached (looked for USB 0681:0022)", "heading": "Quilldial did not dial"},
    "de": {"locale": "de_DE.UTF-8", "card": "Kontakt: Mustermann, Erika", "title": "Mit Quilldial wählen",
           "entry": "%s  %s  (wählt %s)", "labels": ("Arbeit", "Mobil"), "dialling": "%s wird gewählt",
           "closing": "kein Telefon angeschlossen (gesucht nach USB 0681:0022)", "heading": "nicht gewählt"},
}
TEXT = TEXTS[sys.argv[4] if len(sys.argv) > 4 else "en"]
CARD = TEXT["card"]
NUMBERS = [("WORK,VOICE", "+49 30 1234", "0301234"), ("CELL", "0171 5551234", "01715551234")]


class Failure(Exception):
    pass


def log(text):
    print("evolution_e2e: " + text, flush=True)


def wait_for(what, check, timeout):
    end = min(time.monotonic() + timeout, DEADLINE)
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.1)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Session:
    """The test's desktop: its folders, its processes and their token."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qd-evolution-e2e-")
        self.token = secrets.token_hex(8)
        self.started = []
        for d in ("home", "data", "config", "cache", "run"):
            os.makedirs(os.path.join(self.dir, d))
        os.chmod(os.path.join(self.dir, "run"), 0o700)
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.path("home"),
            "XDG_DATA_HOME": self.path("data"),
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_CACHE_HOME": self.path("cache"),
            "XDG_RUNTIME_DIR": self.path("run"),
            "LANG": TEXT["locale"],
            "LC_ALL": TEXT["locale"],
            "GSETTINGS_BACKEND": "keyfile",
            "NO_AT_BRIDGE": "0",
            "GTK_A11Y": "atspi",
            "GDK_BACKEND": "x11",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "QDTEST_EVOLUTION_TOKEN": self.token,
            "G_MESSAGES_DEBUG": "quilldial",
        }
        if TEXT["locale"] == "C.UTF-8":
            env["LANGUAGE"] = "C"
        for k in list(os.environ):
            if k not in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "QDTEST_EVOLUTION_SHOTS"):
                del os.environ[k]
        os.environ.update(env)
        # The settings: no first-run assistant, accessibility on.
        settings = self.path("config", "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write("[org/gnome/evolution/shell]\nshow-startup-wizard=false\n\n"
                    "[org/gnome/desktop/interface]\ntoolkit-accessibility=true\n")

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self, name, argv, **kw):
        out = open(self.path(name + ".log"), "wb")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, **kw)
        out.close()
        self.started.append(p)
        return p

    def start_telling(self, name, argv_of):
        """Starts argv_of(fd) and returns the line it writes to fd once it is ready
        (the bus's address, the display's number)."""
        r, w = os.pipe()
        argv = argv_of(w)
        self.start(name, argv, pass_fds=(w,))
        os.close(w)
        line = b""
        while not line.endswith(b"\n"):
            chunk = os.read(r, 256)
            if not chunk:
                raise Failure("%s did not start: %s" % (argv[0], read(self.path(name + ".log"))))
            line += chunk
        os.close(r)
        return line.decode().strip()

    def start_bus(self):
        conf = self.path("bus.conf")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type><keep_umask/>"
                    "<listen>unix:tmpdir=/tmp</listen><standard_session_servicedirs/>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.start_telling("dbus", lambda fd: [
            "dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + conf, "--print-address=%d" % fd])

    def start_display(self):
        os.environ["DISPLAY"] = ":" + self.start_telling("xvfb", lambda fd: [
            "Xvfb", "-displayfd", str(fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"])

    def end(self):
        """Ends every process holding the token, by its pid: TERM, then KILL."""
        for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 2)):
            pids = self.token_pids()
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            end = time.monotonic() + wait
            while pids and time.monotonic() < end:
                for p in self.started:
                    p.poll()
                pids = self.token_pids()
                time.sleep(0.1)
        for p in self.started:
            try:
                p.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass

    def token_pids(self):
        mark = ("QDTEST_EVOLUTION_TOKEN=" + self.token).encode()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if mark in f.read().split(b"\0"):
                        pids.append(int(entry))
            except OSError:
                pass
        return pids


def add_contact():
    import gi
    gi.require_version("EBook", "1.2")
    gi.require_version("EBookContacts", "1.2")
    gi.require_version("EDataServer", "1.2")
    from gi.repository import EBook, EBookContacts, EDataServer

    registry = EDataServer.SourceRegistry.new_sync(None)
    source = registry.ref_builtin_address_book()
    # (guint32) -1: do not wait for a "connected" state that a local book never reports.
    client = EBook.BookClient.connect_sync(source, 0xFFFFFFFF, None)
    vcard = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:%s\r\nN:Mustermann;Erika;;;\r\n" % CONTACT
    for types, number, _ in NUMBERS:
        vcard += "TEL;TYPE=%s:%s\r\n" % (types, number)
    vcard += "END:VCARD\r\n"
    client.add_contact_sync(EBookContacts.Contact.new_from_vcard(vcard), EBookContacts.BookOperationFlags.NONE, None)


def install_module(module, program, session):
    folder = session.path("data", "evolution", "modules", "lib", "evolution", "modules")
    os.makedirs(folder)
    shutil.copy(module, os.path.join(folder, "module-quilldial.so"))
    # The host, run by the module, on the simulated phone with its report
    # kept; while the file "unplugged" exists, on a bus without a phone.
    wrapper = session.path("quilldial-simulated")
    with open(session.path("none.json"), "w") as f:
        f.write('{"devices": []}\n')
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\n'
                'out=$(mktemp)\n'
                'sim=--simulate\n'
                '[ -e "%s" ] && sim=--simulate="%s"\n'
                '"%s" "$sim" --trace "$@" 2>"$out"\n'
                'rc=$?\n'
                '{ echo "== $*"; cat "$out"; echo "== exit $rc"; } >>"%s"\n'
                'cat "$out" >&2\n'
                'rm -f "$out"\n'
                'exit $rc\n' % (session.path("unplugged"), session.path("none.json"), program, session.path("host.log")))
    os.chmod(wrapper, 0o755)
    os.environ["QUILLDIAL_PROGRAM"] = wrapper
    # The module's own words from the built program's catalogs (the wrapper has none beside it).
    os.environ["QUILLDIAL_LOCALEDIR"] = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(program))),
                                                     "locale")


def find(node, what, pred, timeout=15):
    def look():
        try:
            return node.findChild(pred, retry=False, requireResult=False)
        except Exception:
            return None
    return wait_for(what, look, timeout)


def shot(name):
    """A screenshot into $QDTEST_EVOLUTION_SHOTS, when set (for looking at a failure)."""
    folder = os.environ.get("QDTEST_EVOLUTION_SHOTS")
    if not folder:
        return
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    Gdk.init([])
    root = Gdk.get_default_root_window()
    pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    pixbuf.savev(os.path.join(folder, name + ".png"), "png", [], [])


def dump(app):
    """What the window shows to the accessibility bus, for a failure's log."""
    lines = []

    def walk(node, depth):
        if depth > 25 or len(lines) > 400:
            return
        try:
            lines.append("%s%s %r%s" % ("  " * depth, node.roleName, node.name, "" if node.showing else " (hidden)"))
            for child in node.children:
                walk(child, depth + 1)
        except Exception as e:
            lines.append("%s(%s)" % ("  " * depth, e))
    walk(app, 0)
    log("the window's accessible tree:\n" + "\n".join(lines))


def drive(choose):
    from dogtail import config, predicate, rawinput
    config.config.searchShowingOnly = False
    config.config.logDebugToFile = False
    config.config.logDebugToStdOut = False
    config.config.defaultDelay = 0.3
    import dogtail.tree as tree

    app = wait_for("Evolution on the accessibility bus", lambda: next(
        (a for a in tree.root.applications() if a.name == "evolution"), None), 40)
    log("Evolution is on the accessibility bus")

    def card():
        try:
            # The card list names a card "Contact: <file-as>".
            return app.findChild(lambda n: n.name == CARD and n.showing, retry=False, requireResult=False)
        except Exception:
            return None

    try:
        contact = wait_for("the contact's card", card, 40)
    except Failure:
        dump(app)
        raise
    log("found the contact: role %s at %s, size %s, actions %s" % (contact.roleName, contact.position, contact.size,
                                                                   list(contact.actions.keys())))
    contact.click(button=1)
    shot("selected")

    def open_menu():
        contact.click(button=3)
        return find(app, "the \"%s\" menu" % TEXT["title"],
                    lambda n: n.roleName == "menu" and n.name == TEXT["title"] and n.showing, 8)

    # The pop-up can open too short the first time under Xvfb: its last item,
    # ours, cannot be clicked then. It is closed and opened again; the
    # submenu's items showing tell that the click reached it.
    items = None
    for attempt in range(4):
        try:
            menu = open_menu()
        except Failure:
            menu = None
        shot("popup-%d" % attempt)
        if menu is not None and attempt > 0:
            log("pop-up %d: \"%s\" at %s, size %s" % (attempt, TEXT["title"], menu.position, menu.size))
            menu.click()
            try:
                items = wait_for("the submenu's items", lambda: [c for c in menu.children if c.roleName ==
                                                                 "menu item" and c.showing] or None, 4)
                break
            except Failure:
                dump(menu)
            rawinput.pressKey("Escape")
        rawinput.pressKey("Escape")
        time.sleep(0.5)
    if items is None:
        raise Failure("no \"%s\" submenu could be opened from the contact's pop-up menu" % TEXT["title"])
    shot("submenu")
    names = [i.name for i in items]
    log("the submenu: %s" % names)
    want = [TEXT["entry"] % (TEXT["labels"][i], NUMBERS[i][1], NUMBERS[i][2]) for i in (0, 1)]
    if names != want:
        raise Failure("the submenu holds %s, not %s" % (names, want))
    items[choose].click()
    return app


def main():
    program, module, notify_service = sys.argv[1:4]
    if TEXT["locale"] != "C.UTF-8" and subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout \
            .lower().find(TEXT["locale"].lower().replace("utf-8", "utf8")) < 0:
        log("FAILED: the locale %s is not generated (tools/deps makes it)" % TEXT["locale"])
        return 1
    if os.environ.get("QDTEST_NO_DESKTOP_PROGRAMS"):
        log("SKIP: QDTEST_NO_DESKTOP_PROGRAMS is set (a package build)")
        return 77
    for tool in ("Xvfb", "evolution", "dbus-daemon"):
        if not shutil.which(tool):
            log("SKIP: %s is not installed (tools/deps installs it)" % tool)
            return 77
    session = Session()
    ok = False
    try:
        # The display first: the services the bus starts (the accessibility
        # registry, which makes the test's clicks) need it in their environment.
        session.start_display()
        session.start_bus()
        notify_log, ready = session.path("notify.log"), session.path("notify.ready")
        session.start("notify", [notify_service, notify_log, ready])
        wait_for("the notification service", lambda: os.path.exists(ready), 10)
        # The user's country: Germany.
        subprocess.run([program, "country", "set", "DE"], check=True, stdout=subprocess.DEVNULL)
        add_contact()
        log("the contact is in the address book")
        install_module(module, program, session)
        session.start("evolution", ["evolution", "--component=contacts", "--geometry=1240x980+0+0"])
        app = drive(1)
        dialled = "AT1D" + NUMBERS[1][2]
        wait_for("the dial command " + dialled,
                 lambda: '"%s\\n"' % dialled in read(session.path("host.log")) and "== exit 0" in
                 read(session.path("host.log")), 20)
        log("the phone got " + dialled)

        def dialling_notice():
            for line in read(notify_log).splitlines():
                call = json.loads(line)
                if call.get("method") == "Notify" and call["summary"] == TEXT["dialling"] % CONTACT:
                    return call
            return None
        call = wait_for("the notification \"%s\"" % (TEXT["dialling"] % CONTACT), dialling_notice, 10)
        log("notification: %s / %s" % (call["summary"], call["body"].replace("\n", " | ")))

        # A dial that fails is shown in Evolution's alert bar with the host's closing line.
        open(session.path("unplugged"), "w").close()
        drive(0)
        closing = TEXT["closing"]

        def alert():
            try:
                return app.findChild(lambda n: n.roleName == "label" and n.showing and closing in (n.name or ""),
                                     retry=False, requireResult=False)
            except Exception:
                return None
        wait_for("the alert bar saying \"%s\"" % closing, alert, 20)
        log("the alert bar says: " + closing)
        heading = app.findChild(lambda n: n.showing and TEXT["heading"] in (n.name or ""), retry=False,
                                requireResult=False)
        if heading is None:
            raise Failure("the alert bar has no heading saying \"%s\"" % TEXT["heading"])
        log("the alert's heading: " + heading.name)
        shot("alert")
        ok = True
    except Exception as e:
        log("FAILED: %s: %s" % (type(e).__name__, e))
    finally:
        # GLib ends a process whose session bus goes away: this one's does now.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        session.end()
        if not ok:
            for name in ("host", "evolution", "notify", "dbus"):
                text = read(session.path(name + ".log"))
                if text:
                    log("---- %s.log (last 60 lines)\n%s" % (name, "\n".join(text.splitlines()[-60:])))
        left = session.token_pids()
        if left:
            log("FAILED: processes left running: %s" % left)
            ok = False
        shutil.rmtree(session.dir, ignore_errors=True)
    print("1 passed, 0 failed" if ok else "0 passed, 1 failed", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
