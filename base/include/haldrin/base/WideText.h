#pragma once

#include <string>
#include <string_view>

// Windows only: the program's one text form (UTF-8) and the wide strings of the system's calls,
// converted at the boundary. Includes no system header, so it names nothing of <windows.h>.
namespace haldrin::wide {

// `utf8` as UTF-16. Throws Failure (EILSEQ) when it is not valid UTF-8.
std::wstring FromUtf8(std::string_view utf8);

// `text`, UTF-16, as UTF-8. Throws Failure (EILSEQ) when it holds an unpaired surrogate.
std::string ToUtf8(std::wstring_view text);

// `path` as the wide calls take it: UTF-16, every "/" made "\", and, when it is long, absolute
// with the "\\?\" prefix ("\\?\UNC\" for a share) so that no call stops at MAX_PATH.
// Throws Failure (EILSEQ) when it is not valid UTF-8.
std::wstring SystemPath(std::string_view path);

// `path` from the system, UTF-8, without a "\\?\" prefix ("\\?\UNC\server" becomes
// "\\server").
std::string FromSystemPath(std::wstring_view path);

}  // namespace haldrin::wide
