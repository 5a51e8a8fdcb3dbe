#include "haldrin/platform/NativeWindowLoss.h"

namespace haldrin::platform {

// Nothing to watch on Windows: only the thread that made a window can destroy it (DestroyWindow
// from any other thread or program fails), so a native window never goes behind Qt's back;
// another program can only ask it to close, which reaches the widget as a close event.
void WhenNativeWindowDestroyed(QWidget&, std::function<void()>) {}

}  // namespace haldrin::platform
