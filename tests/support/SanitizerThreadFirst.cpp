// Built into the test programs under the thread sanitizer only (HALDRIN_SANITIZE=thread).
// The sanitizer starts a thread of its own the first time the program starts one, and keeps
// it to the end. Starting and joining one thread before main() has it running before any test
// counts the process's threads, so a test that compares the count before and after a copy
// still catches a worker that outlives its call, and only that.
#include <thread>

namespace {

[[maybe_unused]] const bool sanitizerThreadStarted = [] {
    std::thread([] {}).join();
    return true;
}();

}  // namespace
