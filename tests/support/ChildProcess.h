#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>

// Running part of a test in a child process: as the unprivileged account, or with limits that
// make the system refuse what the test needs refused.
namespace haldrin::testing {

// The unprivileged account the tests take a permission refusal from.
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

struct ChildOutcome {
    bool threw = false;
    std::string message;  // what() of the exception
    int error = 0;        // the Failure's system error code, 0 if none
    int signal = 0;       // the signal that ended the child, with ChildSetup::mayBeKilled
};

// What a child process is given before it runs its body.
struct ChildSetup {
    // Runs as the unprivileged account (when root), so that the permission bits apply.
    bool unprivileged = false;
    // The size no file may be written beyond (EFBIG), to make a write fail half-way.
    rlim_t fileSizeLimit = RLIM_INFINITY;
    rlim_t openFilesLimit = RLIM_INFINITY;
    // A child ended by a signal is reported in ChildOutcome::signal instead of failing.
    bool mayBeKilled = false;
};

// Runs `body` in a child process set up as asked. An exception is reported, not propagated.
ChildOutcome RunInChild(const ChildSetup& setup, const std::function<void()>& body);

// The number of threads this process has now.
int ThreadCount();

}  // namespace haldrin::testing
