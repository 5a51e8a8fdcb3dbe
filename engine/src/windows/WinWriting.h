#pragma once

#include <string>

#include "WinPlan.h"
#include "haldrin/engine/CopyEngine.h"

// Writing what a plan holds on Windows. Included only by the engine's Windows files, after
// <windows.h>.
namespace haldrin::engine::win {

// Writes the folders of `plan` with the files under them (`folders`) and the files of the
// destination itself (`topFiles`), flushes them, reads them back where `options` says, and
// checks that the destination stayed. Throws Failure.
void Write(Plan& plan, bool folders, bool topFiles, const CopyOptions& options);

// Puts the file `temporary` in place as `destination` by path, written through to the disk; a
// read-only old file is replaced too.
void PutInPlaceByPath(const std::wstring& temporary, const std::wstring& destination);

}  // namespace haldrin::engine::win
