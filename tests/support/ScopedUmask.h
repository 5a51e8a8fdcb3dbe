#pragma once

#include <sys/stat.h>

namespace haldrin::testing {

// The process's umask for as long as it lives; the one before comes back at the end of the
// scope.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(before_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t before_;
};

}  // namespace haldrin::testing
