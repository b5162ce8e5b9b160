/*
 * Reads selected text from an X server: the selection's owner is asked to convert it into a
 * property of a window of our own, which is then fetched. readSelection starts a detached thread
 * and waits for it; there readNow loads libX11, opens the display and lets a Reader try the
 * primary selection, then the clipboard. One point in time, fixed at the start, bounds both the
 * owner's answers and the caller's wait. The result passes through a block that both threads own,
 * so a thread stuck in a library call may still finish after the caller has left.
 */
#include "desktop/selection.h"

#include "common/i18n.h"
#include "common/text.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>

namespace qd::host {
namespace {

// libX11, loaded only when a selection is read: no other run pays for it.
struct X11 {
    void *module = nullptr;
    // These pointers have no value until load() returns true; decltype takes their types from
    // Xlib's header without linking to the library.
    decltype(&XOpenDisplay) openDisplay;
    decltype(&XCloseDisplay) closeDisplay;
    decltype(&XDefaultRootWindow) rootWindow;
    decltype(&XCreateSimpleWindow) createWindow;
    decltype(&XInternAtom) internAtom;
    decltype(&XGetSelectionOwner) owner;
    decltype(&XConvertSelection) convert;
    decltype(&XPending) pending;
    decltype(&XNextEvent) nextEvent;
    decltype(&XGetWindowProperty) property;
    decltype(&XFree) free;
    decltype(&XFlush) flush;
    decltype(&XConnectionNumber) connection;

    // On false, module may still be set, when the library was found but a function was not; the
    // caller clears it.
    bool load(std::string *why)
    {
        module = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char *e = dlerror();
            // TRANSLATORS: %1$s is a library, libX11; %2$s why it cannot be loaded.
            *why = format(_("cannot load %s: %s"), "libX11", e ? e : _("unknown error"));
            return false;
        }
        auto get = [&](auto *place, const char *name) {
            *place = reinterpret_cast<std::remove_reference_t<decltype(*place)>>(dlsym(module, name));
            return *place != nullptr;
        };
        if (get(&openDisplay, "XOpenDisplay") && get(&closeDisplay, "XCloseDisplay") &&
            get(&rootWindow, "XDefaultRootWindow") && get(&createWindow, "XCreateSimpleWindow") &&
            get(&internAtom, "XInternAtom") && get(&owner, "XGetSelectionOwner") &&
            get(&convert, "XConvertSelection") && get(&pending, "XPending") && get(&nextEvent, "XNextEvent") &&
            get(&property, "XGetWindowProperty") && get(&free, "XFree") && get(&flush, "XFlush") &&
            get(&connection, "XConnectionNumber"))
            return true;
        // TRANSLATORS: %s is a library, libX11.
        *why = format(_("%s lacks a function it should have"), "libX11");
        return false;
    }
};

using Clock = std::chrono::steady_clock;

// Latin-1 (the STRING target) as UTF-8.
std::string latin1ToUtf8(const unsigned char *data, unsigned long n)
{
    std::string out;
    for (unsigned long i = 0; i < n; ++i) {
        unsigned char c = data[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // For example 0xE9 (é) becomes 0xC3 0xA9: the top two bits go into the first byte, the
            // low six into the second.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Borrows the library and the display, so both must outlast it. Its window is never mapped: it
// only receives the answers, and goes when the display is closed.
class Reader {
public:
    Reader(X11 &x, Display *d, Clock::time_point until) : x_(x), d_(d), until_(until)
    {
        window_ = x.createWindow(d, x.rootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        utf8_ = x.internAtom(d, "UTF8_STRING", False);
        incr_ = x.internAtom(d, "INCR", False);
        property_ = x.internAtom(d, "QUILLDIAL_SELECTION", False);
    }

    // The text of one selection; Nothing when it holds none.
    Selection read(Atom selection, const char *source)
    {
        Selection out;
        if (x_.owner(d_, selection) == None) return out;
        for (Atom target : {utf8_, static_cast<Atom>(XA_STRING)}) {
            x_.convert(d_, selection, target, property_, window_, CurrentTime);
            x_.flush(d_);
            XEvent event;
            if (!waitForNotify(&event)) {
                out.status = Selection::NoAnswer;
                return out;
            }
            // The owner cannot give this target: STRING is tried after UTF8_STRING, and when both
            // are refused the selection counts as Nothing.
            if (event.xselection.property == None) continue;
            Atom type = None;
            int bits = 0;
            unsigned long items = 0, after = 0;
            unsigned char *data = nullptr;
            // A little more than the limit, in 32-bit units, tells a longer one.
            x_.property(d_, window_, property_, 0, kSelectionLimit / 4 + 2, True, AnyPropertyType, &type, &bits, &items,
                        &after, &data);
            std::string text;
            // With a limit of 256, 66 units or 264 bytes are asked for: 257 to 264 bytes show in
            // items, more in after. INCR announces a transfer in pieces, which is taken as too
            // long without fetching it.
            bool tooLong = type == incr_ || after > 0 || items > kSelectionLimit;
            // items counts units of the property's format, which are bytes only when bits is 8;
            // another format leaves text empty and so ends as Nothing.
            if (data && bits == 8 && !tooLong)
                text = target == utf8_ ? std::string(reinterpret_cast<char *>(data), items) : latin1ToUtf8(data, items);
            if (data) x_.free(data);
            if (tooLong) {
                out.status = Selection::TooLong;
                return out;
            }
            text = plainText(text, kSelectionLimit);
            if (text.empty()) return out;
            out.status = Selection::Text;
            out.text = text;
            out.source = source;
            return out;
        }
        return out;
    }

private:
    // The owner's answer to our request; false when it did not come in time.
    bool waitForNotify(XEvent *event)
    {
        for (;;) {
            // The queue is emptied before poll: events Xlib has already read from the socket would
            // not wake it.
            while (x_.pending(d_) > 0) {
                x_.nextEvent(d_, event);
                if (event->type == SelectionNotify && event->xselection.requestor == window_) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - Clock::now()).count();
            // Also keeps a negative timeout, which means no limit, from reaching poll.
            if (left <= 0) return false;
            pollfd p{x_.connection(d_), POLLIN, 0};
            // A signal or a timeout goes round again, with the time left worked out anew.
            if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
        }
    }

    X11 &x_;
    Display *d_;
    Clock::time_point until_;
    Window window_;
    Atom utf8_, incr_, property_;
};

Selection readNow(Clock::time_point until)
{
    Selection out;
    const char *display = std::getenv("DISPLAY");
    if (!display || !*display) {
        out.status = Selection::NoDisplay;
        // TRANSLATORS: %s is an environment variable, DISPLAY.
        out.why = format(_("%s is not set"), "DISPLAY");
        return out;
    }
    static X11 x;
    static std::string loadError;
    // A failed load leaves loadError set and is not tried again; a successful one serves later
    // reads too.
    if (!x.module && loadError.empty() && !x.load(&loadError)) x.module = nullptr;
    if (!x.module) {
        out.status = Selection::NoDisplay;
        out.why = loadError;
        return out;
    }
    Display *d = x.openDisplay(nullptr);
    if (!d) {
        out.status = Selection::NoDisplay;
        // TRANSLATORS: %s is the X display's name, e.g. ":0".
        out.why = format(_("cannot open the display %s"), terminalText(display).c_str());
        return out;
    }
    Reader reader(x, d, until);
    out = reader.read(XA_PRIMARY, "primary selection");
    // Only an empty primary selection leads to the clipboard; one that is too long or unanswered
    // is the final result. Both reads share the same time limit.
    if (out.status == Selection::Nothing) out = reader.read(x.internAtom(d, "CLIPBOARD", False), "clipboard");
    x.closeDisplay(d);
    return out;
}

}  // namespace

Selection readSelection(std::chrono::milliseconds deadline)
{
    // Opening a display that does not answer would block: the reading runs
    // in a thread of its own, given up at the deadline.
    struct Shared {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        Selection result;
    };
    auto shared = std::make_shared<Shared>();
    const Clock::time_point until = Clock::now() + deadline;
    // The thread leaves the signals to the main thread, which stops the dial on them.
    sigset_t all, saved;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so the signals are blocked before it starts
    // and restored here afterwards.
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    std::thread([shared, until] {
        // Read before taking the lock: wait_until needs the lock back to return, so holding it
        // meanwhile would keep the caller past the deadline.
        Selection s = readNow(until);
        std::lock_guard g(shared->lock);
        shared->result = std::move(s);
        shared->finished = true;
        shared->done.notify_all();
    }).detach();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    std::unique_lock g(shared->lock);
    // The extra 50 ms let a reader that gave up at the deadline hand over its own result: with
    // 1000 ms, the caller waits up to 1050. The predicate also covers a thread that finished
    // before the wait began.
    if (!shared->done.wait_until(g, until + std::chrono::milliseconds(50), [&] { return shared->finished; })) {
        Selection late;
        late.status = Selection::NoAnswer;
        return late;
    }
    return shared->result;
}

}  // namespace qd::host
