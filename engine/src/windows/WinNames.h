#pragma once

#include <optional>
#include <string>
#include <string_view>

// The names Windows holds, and which of them it takes for one.
namespace haldrin::engine::win {

// How a volume tells names apart. Windows opens names on NTFS, ReFS, FAT and exFAT without
// regard to letter case: each UTF-16 unit goes through the volume's up-case table (exFAT keeps
// its own; NTFS and the others use Windows' own, as mkntfs writes it).
enum class Folding { Ntfs, ExFat };

// Why Windows cannot hold `name` as an entry (a device name such as CON or COM1, with or
// without an extension; a trailing dot or space; < > : " / \ | ? * or a control character;
// longer than `longest` UTF-16 units), or nothing when it can.
std::optional<std::string> ForbiddenName(std::wstring_view name, std::size_t longest = 255);

// The key under which the volume files `name`: two names with one key are one entry there.
std::wstring NameKey(std::wstring_view name, Folding folding);

}  // namespace haldrin::engine::win
