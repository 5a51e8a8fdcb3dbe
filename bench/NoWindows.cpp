/*
 * Supplies a StartWindows that opens nothing and returns a null pointer.
 */
#include "MainWindow.h"

namespace haldrin::bench {

std::unique_ptr<Windows> StartWindows(int&, char**) { return nullptr; }

}  // namespace haldrin::bench
