/*
 * Saves the current directory as an open descriptor and changes back through it on destruction.
 */
#include "CurrentDirectoryGuard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace haldrin::testing {

CurrentDirectoryGuard::CurrentDirectoryGuard()
    : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // Throwing here means the destructor does not run, so it can count on a valid descriptor.
    if (fd_ < 0) {
        throw std::runtime_error(std::string("cannot open the current directory: ") +
                                 std::strerror(errno));
    }
}

CurrentDirectoryGuard::~CurrentDirectoryGuard() {
    // A destructor should not throw, so the failure is recorded in the running test.
    if (::fchdir(fd_) != 0) {
        ADD_FAILURE() << "cannot return to the saved current directory: " << std::strerror(errno);
    }
    ::close(fd_);
}

}  // namespace haldrin::testing
