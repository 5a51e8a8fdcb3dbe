#pragma once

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
    int fd_;
};

}  // namespace haldrin::testing
