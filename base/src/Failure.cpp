/*
 * Builds the one-line text of a failure once, at construction, and keeps its parts beside it for
 * callers that need them singly.
 */
#include "haldrin/base/Failure.h"

#include <cerrno>
#include <utility>

namespace haldrin {
namespace {

// With an empty path the quotes go too: "convert the text: reason", not "convert the text "":
// reason".
std::string Describe(const std::string& operation, const std::string& path,
                     const std::string& reason) {
    std::string line = operation;
    if (!path.empty()) line += " \"" + path + "\"";
    line += ": " + reason;
    return line;
}

}  // namespace

Failure::Failure(std::string operation, std::string path, std::error_code code)
    : Failure(std::move(operation), std::move(path), code.message()) {
    code_ = code;
}

// The base class is initialised first, so Describe reads the strings before they are moved from.
Failure::Failure(std::string operation, std::string path, std::string reason)
    : std::runtime_error(Describe(operation, path, reason)),
      operation_(std::move(operation)),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

Failure::Failure(std::string operation, std::string path, std::error_code code, std::string reason)
    : Failure(std::move(operation), std::move(path), std::move(reason)) {
    // A delegating constructor can initialise no member itself, so the code is set afterwards.
    code_ = code;
}

std::error_code Errno(int code) { return {code, std::generic_category()}; }

void ThrowErrno(const std::string& operation, const std::string& path) {
    throw Failure(operation, path, Errno(errno));
}

}  // namespace haldrin
