/*
 * Drives and reads the X display for tests: each function opens its own connection to the default
 * display, does one job and closes it again, so the two share no state and need no order of calls.
 */
#include "tests/support/x_pointer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <string>

namespace qvtest {

bool clickScreenAt(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  // The && chain stops at the first failed request, so without the test extension no motion, press
  // or release of button 1 is sent.
  const bool ok = XTestQueryExtension(d, &event, &error, &major, &minor) && XTestFakeMotionEvent(d, -1, x, y, 0) &&
                  XTestFakeButtonEvent(d, 1, True, 0) && XTestFakeButtonEvent(d, 1, False, 0);
  // XSync makes the server handle the fake events before the connection closes and the function
  // returns.
  XSync(d, False);
  XCloseDisplay(d);
  return ok;
}

bool windowShown(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const Atom netName = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  bool found = false;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes wa;
      if (!XGetWindowAttributes(d, children[i], &wa) || wa.map_state != IsViewable) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, children[i], netName, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
              Success &&
          data) {
        // An exact match on the bytes read; the loop ends at the first match.
        found = title == std::string(reinterpret_cast<char*>(data), items);
        XFree(data);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return found;
}

}  // namespace qvtest
