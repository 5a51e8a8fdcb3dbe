#pragma once

#ifdef _WIN32
#include <string>
#endif

namespace haldrin::testing {

// Holds the current directory of the test process and returns to it at the end of the scope,
// so a test that changes it (loading a destination does) leaves the next test where it found
// it. It keeps the folder open, so returning works even if the folder was renamed meanwhile.
class CurrentDirectoryGuard {
  public:
    CurrentDirectoryGuard();
    ~CurrentDirectoryGuard();
    CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
    CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;

  private:
#ifdef _WIN32
    std::wstring folder_;  // Windows cannot return into an open folder: its path, as it was
#else
    int fd_;
#endif
};

}  // namespace haldrin::testing
