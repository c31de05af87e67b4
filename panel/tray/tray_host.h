#pragma once
// Whether the X display has a notification area (a tray host): the owner of the selection
// _NET_SYSTEM_TRAY_S<screen>. JUCE docks an icon only into a host present when the icon is set,
// so the panel asks first and, without one, keeps its window where the user can reach it.

// Any thread. False without a display too.
bool trayHostPresent();

#include <optional>

struct ScreenRectangle {
  int x, y, width, height;
};

// Whether a tray host (or anyone) has taken `window` in: its parent is no longer the root window.
bool windowTakenIn(unsigned long window);

// Where X shows `window` on the screen, once it sits inside a tray host (its parent is no longer
// the root window), has been given a size and lies wholly inside the host's windows; nothing
// before that or without a display. The framework's own idea of an
// icon's position does not follow the host's reparenting.
std::optional<ScreenRectangle> embeddedWindowOnScreen(unsigned long window);
