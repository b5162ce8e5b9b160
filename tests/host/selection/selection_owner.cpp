// Owns a selection of the display in DISPLAY and gives its text to whoever
// asks, as a program where the user selected text does, until it is killed:
//   selection_owner primary|clipboard TEXT READY-FILE
// READY-FILE is made once the selection is owned.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 4) return 2;
    Display *d = XOpenDisplay(nullptr);
    if (!d) return 3;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom selection = std::strcmp(argv[1], "clipboard") == 0 ? XInternAtom(d, "CLIPBOARD", False) : XA_PRIMARY;
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False), targets = XInternAtom(d, "TARGETS", False);
    const std::string text = argv[2];
    XSetSelectionOwner(d, selection, w, CurrentTime);
    if (XGetSelectionOwner(d, selection) != w) return 4;
    XSync(d, False);
    if (std::FILE *ready = std::fopen(argv[3], "w")) std::fclose(ready);
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != SelectionRequest) continue;
        XSelectionRequestEvent &r = e.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        reply.property = None;
        if (r.target == utf8 || r.target == XA_STRING) {
            XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
            reply.property = r.property;
        } else if (r.target == targets) {
            Atom offered[] = {utf8, XA_STRING};
            XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char *>(offered), 2);
            reply.property = r.property;
        }
        XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent *>(&reply));
        XFlush(d);
    }
}
