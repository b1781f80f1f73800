// Asks an X window to close as its close button does: the WM_DELETE_WINDOW
// client message. Kept apart from the tests: Xlib's macros clash with gtest.
#include <X11/Xlib.h>

#include <string>

bool request_window_close(const std::string& display, unsigned long window) {
    ::Display* dpy = XOpenDisplay(display.c_str());
    if (dpy == nullptr) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    Status sent = XSendEvent(dpy, window, False, NoEventMask, &ev);
    XFlush(dpy);
    XCloseDisplay(dpy);
    return sent != 0;
}
