/*
 * Asks one window to close by sending it a WM_DELETE_WINDOW client message over a connection
 * opened just for the call.
 */
#include "x11_close.hpp"

#include <X11/Xlib.h>

namespace desktop_test {

bool send_close_request(const std::string& display, unsigned long window) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, the server delivers to the client that created the window.
  Status ok = XSendEvent(dpy, window, False, NoEventMask, &ev);
  XFlush(dpy);
  XCloseDisplay(dpy);
  return ok != 0;
}

}  // namespace desktop_test
