#pragma once

#include <fcntl.h>

#include <atomic>
#include <string_view>

#include "ScriptedCalls.h"
#include "SysCalls.h"

namespace haldrin::engine {

// The files a run writes: every new file is made (O_CREAT, O_TMPFILE) and given its name
// (a rename or a link), all through the engine's calls, which this counts; apart from them, the
// entries made and removed again to give a folder of the kernel's vfat its room.
class WriteCounter : public ScriptedCalls {
  public:
    WriteCounter() {
        openat = [this](int dirFd, const char* name, int flags, mode_t mode) {
            const int fd = real_.Openat(dirFd, name, flags, mode);
            if (fd >= 0 && ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)) {
                // The entries that give a vfat folder its room are no files: made, then removed.
                if (std::string_view(name).starts_with(".haldrin-") &&
                    std::string_view(name).size() == 255) {
                    ++roomMade;
                } else {
                    ++made;
                }
            }
            return fd;
        };
        renameat2 = [this](int fromDir, const char* from, int toDir, const char* to,
                           unsigned flags) {
            ++named;
            return real_.Renameat2(fromDir, from, toDir, to, flags);
        };
    }
    int Linkat(int fromDir, const char* from, int toDir, const char* to, int flags) override {
        ++named;
        return real_.Linkat(fromDir, from, toDir, to, flags);
    }

    std::atomic<int> made{0};
    std::atomic<int> roomMade{0};
    std::atomic<int> named{0};

  private:
    SysCalls real_;  // the real calls
};

}  // namespace haldrin::engine
