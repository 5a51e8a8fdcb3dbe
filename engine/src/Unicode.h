#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The text of names as the disks hold them: UTF-8 here, UTF-16 on FAT, exFAT and NTFS, and the
// letter case that disks without an up-case table of their own fold.
namespace haldrin::engine {

// `c` under Unicode's simple case folding (Unicode 14), for the BMP blocks that disks fold;
// every other code point is itself.
char32_t FoldCodePoint(char32_t c);

// The code points of `text` when it is valid UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF), else nothing.
std::optional<std::u32string> DecodeUtf8(std::string_view text);

void AppendUtf8(std::string& out, char32_t c);

// How many UTF-16 units `text` takes.
std::size_t Utf16Length(const std::u32string& text);

char AsciiLower(char c);
char AsciiUpper(char c);

}  // namespace haldrin::engine
