#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace haldrin {

// A failed operation of the program: what was being done, on which path, and the
// system's reason. what() is one line, fit for standard error.
class Failure : public std::runtime_error {
  public:
    Failure(std::string operation, std::string path, std::error_code code);
    Failure(std::string operation, std::string path, std::string reason);
    // A system's reason in its own words, where code.message() has none (a Windows error).
    Failure(std::string operation, std::string path, std::error_code code, std::string reason);

    const std::string& operation() const noexcept { return operation_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }
    // Empty when the failure did not come from a system call.
    std::error_code code() const noexcept { return code_; }

  private:
    std::string operation_;
    std::string path_;
    std::string reason_;
    std::error_code code_;
};

// The system's reason `code`, an errno value, as a Failure carries it.
std::error_code Errno(int code);

// Throws Failure(operation, path, Errno(errno)) for the current errno.
[[noreturn]] void ThrowErrno(const std::string& operation, const std::string& path);

}  // namespace haldrin
