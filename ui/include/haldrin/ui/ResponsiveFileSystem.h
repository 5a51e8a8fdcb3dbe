#pragma once

#include <functional>
#include <string>

#include "haldrin/core/ports/FileSystem.h"

namespace haldrin::ui {

// Runs `work` on a thread of its own and returns when it has ended, rethrowing what it threw.
// Meanwhile this thread runs the event loop so that the windows paint and answer the desktop,
// while the user's input (mouse, keys, wheel, touch, shortcuts, close requests) is dropped, so
// no handler of the program runs in between. `work` must not touch a widget.
void runWithWindowsAlive(const std::function<void()>& work);

// A file system that copies through runWithWindowsAlive: a long copy leaves the windows painted
// and answering while nothing the user does reaches the program. Listing calls go straight to
// `inner`.
class ResponsiveFileSystem : public core::FileSystem {
  public:
    explicit ResponsiveFileSystem(core::FileSystem& inner) : inner_(inner) {}

    core::Listing List(const std::string& folder) override { return inner_.List(folder); }
    bool IsSameFolder(const std::string& a, const std::string& b) override {
        return inner_.IsSameFolder(a, b);
    }
    void PrepareCopy(const std::string& source, const std::string& destination, bool overwrite,
                     core::CopyKinds kinds) override;
    void Copy(core::EntryKind kind, const std::string& source, const std::string& destination,
              bool overwrite) override;

  private:
    core::FileSystem& inner_;
};

}  // namespace haldrin::ui
