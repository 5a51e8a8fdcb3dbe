#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The run-time services the program takes from its host: the application folder, the current
// directory and line-oriented text files. Texts are narrow strings in the
// encoding of the user's locale, which on Linux is also how file names are spelled, so a path
// goes to the system byte for byte. On Windows they are UTF-8, turned into the wide text of the
// system's calls, and the text files hold the system's ANSI code page, converted on the way in
// and out.

namespace haldrin::core {

// The longest first line that ReadFirstLine accepts, in bytes; longer means "no usable line".
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Every operation throws Failure when it cannot do what it says.
class RuntimeServices {
  public:
    virtual ~RuntimeServices() = default;

    // The folder that holds the running executable, without a trailing separator except at
    // the root.
    virtual std::string AppFolder() = 0;

    // Makes `path` the current directory; fails when it is not an existing folder.
    virtual void ChangeDirectory(const std::string& path) = 0;

    // The first line of the text file at `path`, without its line end. CR LF, LF alone and
    // CR alone end a line; a last line without a line end is a line too. Fails when the file
    // cannot be opened or is not a regular file, when it has no first line (no bytes), and when
    // the first line is longer than kMaxLineBytes.
    virtual std::string ReadFirstLine(const std::string& path) = 0;

    // Replaces the file at `path` by exactly `contents`: written beside it, flushed, then
    // renamed over it, so a failure leaves the old file as it was.
    virtual void WriteWholeFile(const std::string& path, std::string_view contents) = 0;
};

}  // namespace haldrin::core
