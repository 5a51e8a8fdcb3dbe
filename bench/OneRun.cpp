// One copy run as the program makes it, without the windows: the application folder APP (its
// one subfolder is the hand-out) onto DEST, with the program's own copy options. The test
// machines have no Qt, so the power-cut test runs this one (scripts/vm/powercut.sh).
//   haldrin_one_run APP DEST
// Prints the message the run showed; exits 0 when the run succeeded, 2 when it failed.
#include <iostream>
#include <string>

#include "HaldrinRun.h"
#include "haldrin/core/ports/Log.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: haldrin_one_run APP DEST\n";
        return 2;
    }
    haldrin::core::MemoryLog log;
    const haldrin::bench::RunOutcome outcome = haldrin::bench::RunHaldrin(argv[1], argv[2], log);
    std::cout << outcome.message << "\n";
    if (outcome.succeeded) return 0;
    std::cerr << outcome.diagnostics;
    return 2;
}
