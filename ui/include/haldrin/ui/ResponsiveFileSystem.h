#pragma once

#include <functional>
#include <memory>

#include "haldrin/core/ports/FileSystem.h"

namespace haldrin::ui {

// Runs `work` on a thread of its own and returns when it has ended, rethrowing what it threw.
// Meanwhile this thread runs the event loop so that the windows paint and answer the desktop,
// while the user's input (mouse, keys, wheel, touch, shortcuts, close requests) is dropped, so
// no handler of the program runs in between. `work` must not touch a widget.
void runWithWindowsAlive(const std::function<void()>& work);

// A file-system factory whose objects copy through runWithWindowsAlive: a long copy leaves the
// windows painted and answering while nothing the user does reaches the program. Listing calls
// go straight to `inner`.
class ResponsiveFileSystemFactory : public core::FileSystemFactory {
  public:
    explicit ResponsiveFileSystemFactory(core::FileSystemFactory& inner) : inner_(inner) {}

    std::unique_ptr<core::FileSystemObject> Create() override;

  private:
    core::FileSystemFactory& inner_;
};

}  // namespace haldrin::ui
