/*
 * Passes run-time service calls on to the real implementation unless the test has marked the
 * operation to fail. The application folder comes from the test instead.
 */
#include "FaultyRuntimeServices.h"

#include <cerrno>
#include <system_error>

#include "haldrin/base/Failure.h"

namespace haldrin::testing {

void FaultyRuntimeServices::maybeFail(Op op, const std::string& path) {
    // A marked operation fails on each call, as nothing here removes the mark.
    if (failing_.count(op)) {
        throw Failure("injected failure", path, Errno(EIO));
    }
}

std::string FaultyRuntimeServices::AppFolder() {
    maybeFail(Op::AppFolder, "");
    return appFolder_;
}

void FaultyRuntimeServices::ChangeDirectory(const std::string& path) {
    maybeFail(Op::ChangeDirectory, path);
    real_.ChangeDirectory(path);
}

std::string FaultyRuntimeServices::ReadFirstLine(const std::string& path) {
    maybeFail(Op::ReadFirstLine, path);
    return real_.ReadFirstLine(path);
}

void FaultyRuntimeServices::WriteWholeFile(const std::string& path, std::string_view contents) {
    // Recorded before the possible failure, so writes() also holds refused attempts.
    writes_.push_back(path);
    maybeFail(Op::WriteWholeFile, path);
    real_.WriteWholeFile(path, contents);
}

}  // namespace haldrin::testing
