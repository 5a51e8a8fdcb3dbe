#pragma once

#include <string>
#include <string_view>

#include "haldrin/core/ports/RuntimeServices.h"

namespace haldrin::platform {

// The run-time services over the wide Win32 calls. Texts are UTF-8 inside the program; the
// settings file holds its text in the system's ANSI code page (SettingsCodePage), converted at
// the boundary, so that a file written by an older program on the same machine reads as it is.
class WindowsRuntimeServices : public core::RuntimeServices {
  public:
    // The folder of the running executable (GetModuleFileNameW), in the plain form: "C:\" at a
    // drive root, "\\server\share" at a share's, no trailing "\" below.
    std::string AppFolder() override;
    void ChangeDirectory(const std::string& path) override;
    // The first line as ReadFirstLine of the port says, decoded from the settings code page; a
    // file that starts with a UTF-8 byte-order mark is read as UTF-8 (an editor saved it so),
    // the mark kept for the caller to drop. Fails on bytes that the code page does not define.
    std::string ReadFirstLine(const std::string& path) override;
    // Encodes `contents` in the settings code page, then replaces the file as a whole as the
    // copy engine replaces one (engine::ReplaceFileContents): written beside it, flushed, moved
    // over it with write-through, its folder flushed. A text that the code page cannot hold
    // fails before anything is written, rather than storing another path.
    void WriteWholeFile(const std::string& path, std::string_view contents) override;
};

// The code page of the settings file: the system's ANSI code page. A manifest that makes the
// program's own ANSI code page UTF-8 does not change it: then the system's is read from the
// registry (HKLM\SYSTEM\CurrentControlSet\Control\Nls\CodePage, ACP).
unsigned SettingsCodePage();

// `bytes` in the code page `codePage` as UTF-8. Throws Failure on bytes it does not define.
std::string FromCodePage(std::string_view bytes, unsigned codePage);

// `utf8` in the code page `codePage`. Throws Failure when a character has no exact form there
// (no best-fit stand-in, no "?").
std::string ToCodePage(std::string_view utf8, unsigned codePage);

}  // namespace haldrin::platform
