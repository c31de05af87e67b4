#include "panel/tray/tray_host.h"

#include <X11/Xlib.h>

#include <string>

bool trayHostPresent() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  const Atom atom = XInternAtom(display, selection.c_str(), False);
  const bool owned = XGetSelectionOwner(display, atom) != None;
  XCloseDisplay(display);
  return owned;
}

namespace {

// `window`'s rectangle on the screen, or nothing.
std::optional<ScreenRectangle> onScreen(Display* display, Window window, Window root) {
  XWindowAttributes attributes{};
  int x = 0;
  int y = 0;
  Window child = 0;
  if (XGetWindowAttributes(display, window, &attributes) == 0 ||
      XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child) == 0) {
    return std::nullopt;
  }
  return ScreenRectangle{x, y, attributes.width, attributes.height};
}

bool inside(const ScreenRectangle& inner, const ScreenRectangle& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// The parent of `window` (0 when it cannot be had).
Window parentOf(Display* display, Window window, Window* root) {
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, root, &parent, &children, &count) == 0) return 0;
  if (children != nullptr) XFree(children);
  return parent;
}

}  // namespace

std::optional<ScreenRectangle> embeddedWindowOnScreen(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  Window root = 0;
  std::optional<ScreenRectangle> placed;
  Window parent = parentOf(display, window, &root);
  // A host first takes the window in, then gives it its size and grows its own window around it:
  // only a window wholly inside every one of its ancestors is where a click reaches it.
  if (parent != 0 && parent != root) placed = onScreen(display, window, root);
  if (placed && (placed->width <= 1 || placed->height <= 1)) placed.reset();
  while (placed && parent != 0 && parent != root) {
    const std::optional<ScreenRectangle> around = onScreen(display, parent, root);
    if (!around || !inside(*placed, *around)) placed.reset();
    parent = parentOf(display, parent, &root);
  }
  XCloseDisplay(display);
  return placed;
}

bool windowTakenIn(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  const bool takenIn = XQueryTree(display, window, &root, &parent, &children, &count) != 0 && parent != root;
  if (children != nullptr) XFree(children);
  XCloseDisplay(display);
  return takenIn;
}
