#pragma once

#include <QWidget>
#include <functional>

namespace haldrin::platform {

// Calls `lost` on the window's thread, from the event loop, when another program destroys the
// window's native window behind Qt's back (on X11 any client may, as `xdotool windowclose`
// does). Qt does not notice that itself: the widget stays open and visible with nothing on the
// screen, and the program would run on with no window at all. The watch goes with the window.
void WhenNativeWindowDestroyed(QWidget& window, std::function<void()> lost);

}  // namespace haldrin::platform
