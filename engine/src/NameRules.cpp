#include "NameRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "Unicode.h"
#include "UpCase.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/Path.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::engine {
namespace {

// Windows keeps these for devices, with or without an extension.
bool IsDeviceName(std::string_view name) {
    const std::string_view stem = name.substr(0, name.find('.'));
    std::string upper;
    for (const char c : stem) upper.push_back(AsciiUpper(c));
    while (!upper.empty() && upper.back() == ' ') upper.pop_back();
    static const std::set<std::string, std::less<>> kDevices = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    return kDevices.count(upper) != 0;
}

std::string Hex(unsigned value) {
    std::ostringstream out;
    out << "0x" << std::hex << std::uppercase << value;
    return out.str();
}

// One character of a short name the FAT driver would make from a long name: an ASCII capital,
// digit or sign, or kAnyLetter for a letter outside ASCII (the code page holds it as some byte,
// or as '_' where it has none).
constexpr char32_t kAnyLetter = 0xFFFFFFFF;

struct ShortName {
    std::u32string base;
    std::u32string extension;
};

bool SameShortLetter(char32_t fromLongName, char32_t inName) {
    if (fromLongName == kAnyLetter) return inName >= 0x80 || inName == '_';
    return fromLongName == inName;
}

// What the kernel's FAT driver makes of `name` before it adds a numbered tail (as
// vfat_create_shortname does: dots and spaces dropped, + , ; = [ ] made '_', capitals, at most
// 8 and 3 characters), or nothing when `name` fits 8.3 as it is, so that it gets no tail.
std::optional<ShortName> ShortNameBeforeTail(const std::u32string& name) {
    // The extension follows the last dot, unless nothing but dots and spaces come before it.
    std::size_t extensionAt = std::u32string::npos;
    std::size_t baseEnd = name.size();
    const std::size_t dot = name.rfind(U'.');
    if (dot != std::u32string::npos && dot + 1 < name.size()) {
        const bool onlySkipped = std::all_of(name.begin(), name.begin() + static_cast<long>(dot),
                                             [](char32_t c) { return c == '.' || c == ' '; });
        if (!onlySkipped) {
            baseEnd = dot;
            extensionAt = dot + 1;
        }
    }
    bool lossy = false;
    const auto convert = [&lossy](std::u32string_view part, std::size_t most) {
        std::u32string out;
        for (const char32_t c : part) {
            if (c == '.' || c == ' ') {
                lossy = true;
                continue;
            }
            if (out.size() == most) {
                lossy = true;
                break;
            }
            if (c >= 0x80) {
                out.push_back(kAnyLetter);
                lossy = true;  // the code page may not hold it
            } else if (std::u32string_view(U"+,;=[]").find(c) != std::u32string_view::npos) {
                out.push_back('_');
                lossy = true;
            } else {
                out.push_back(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            }
        }
        return out;
    };
    const std::u32string_view whole(name);
    ShortName made;
    made.base = convert(whole.substr(0, baseEnd), 8);
    if (extensionAt != std::u32string::npos) made.extension = convert(whole.substr(extensionAt), 3);
    if (!lossy || made.base.empty()) return std::nullopt;
    return made;
}

// Whether the kernel's FAT driver may give the long name `longName` the short name `name`
// (compared without letter case) when both are made in one folder: the first 6 characters of
// its base with ~1 to ~9, or its first 2 with four hexadecimal digits and ~1 to ~8 (the digits
// come from the clock, so any four are taken as a match).
bool MayBeShortNameOf(const std::u32string& name, const std::u32string& longName) {
    const std::optional<ShortName> made = ShortNameBeforeTail(longName);
    if (!made) return false;
    std::u32string upper = name;
    for (char32_t& c : upper) {
        if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    }
    const std::size_t dot = upper.find(U'.');
    const std::u32string base = upper.substr(0, dot);
    const std::u32string extension = dot == std::u32string::npos ? U"" : upper.substr(dot + 1);
    if (extension.size() != made->extension.size() || base.size() > 8) return false;
    for (std::size_t i = 0; i < extension.size(); ++i) {
        if (!SameShortLetter(made->extension[i], extension[i])) return false;
    }
    const auto startsWith = [&](std::size_t count) {
        if (base.size() < count || made->base.size() < count) return false;
        for (std::size_t i = 0; i < count; ++i) {
            if (!SameShortLetter(made->base[i], base[i])) return false;
        }
        return true;
    };
    const auto isHex = [](char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    const std::size_t kept = std::min<std::size_t>(made->base.size(), 6);
    if (base.size() == kept + 2 && startsWith(kept) && base[kept] == '~' && base[kept + 1] >= '1' &&
        base[kept + 1] <= '9') {
        return true;
    }
    const std::size_t hashed = std::min<std::size_t>(made->base.size(), 2);
    return base.size() == hashed + 6 && startsWith(hashed) &&
           std::all_of(base.begin() + static_cast<long>(hashed),
                       base.begin() + static_cast<long>(hashed) + 4, isHex) &&
           base[hashed + 4] == '~' && base[hashed + 5] >= '1' && base[hashed + 5] <= '8';
}

// A name of the short form BASE~N.EXT that the disk would find as another entry: one already in
// the destination folder whose short name it is, or one of `names` whose long name would get it
// as its short name once both are made there. Either way writing it would replace the other.
void CheckShortNames(const std::vector<std::string>& names, const std::string& sourceFolder,
                     const std::string& destinationFolder, const DiskRules& rules) {
    std::vector<const std::string*> tailed;
    for (const std::string& name : names) {
        if (name.find('~') != std::string::npos) tailed.push_back(&name);
    }
    if (tailed.empty()) return;
    // Where `other` is: already in the destination, or among the names to be copied.
    enum class Other { AlreadyThere, AmongTheSource };
    const auto refuse = [&](const std::string& name, const std::string& other, Other where) {
        const bool inSource = where == Other::AmongTheSource;
        throw Failure(
            "copy " + path::Join(sourceFolder, name) +
                (inSource ? " and " + path::Join(sourceFolder, other) + " into" : " into"),
            destinationFolder,
            ThisDisk(rules) + " finds \"" + name + "\" as the short name of \"" + other + "\"" +
                (inSource ? " once both are there" : ", which is already there") +
                ", so one would replace the other");
    };

    // In the destination: the name leads to an entry listed under another name.
    const UniqueFd folder(::open(destinationFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<std::vector<std::string>> listed;
    for (const std::string* name : tailed) {
        struct stat found {};
        if (!folder || ::fstatat(folder.get(), name->c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (!listed) listed = NamesIn(folder.get());
        const std::string key = NameRulesInForce().nameKey(*name, rules);
        const bool itself = std::any_of(listed->begin(), listed->end(), [&](const std::string& e) {
            return e == *name || (rules.foldsNames && NameRulesInForce().nameKey(e, rules) == key);
        });
        if (itself) continue;
        std::string other;
        for (const std::string& entry : *listed) {
            struct stat st {};
            if (::fstatat(folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                st.st_ino == found.st_ino) {
                other = entry;
                break;
            }
        }
        // Through a daemon the two names may give two inode numbers (fusefat): then the entry
        // whose long name would get this short name is the one found.
        const std::optional<std::u32string> shortName = DecodeUtf8(*name);
        for (std::size_t i = 0; other.empty() && shortName && i < listed->size(); ++i) {
            const std::optional<std::u32string> longName = DecodeUtf8((*listed)[i]);
            if (longName && MayBeShortNameOf(*shortName, *longName)) other = (*listed)[i];
        }
        refuse(*name, other.empty() ? "another entry" : other, Other::AlreadyThere);
    }

    // Among the names: only the FAT driver makes short names for the long names it writes.
    if (rules.family != DiskFamily::Fat) return;
    for (const std::string* name : tailed) {
        const std::optional<std::u32string> shortName = DecodeUtf8(*name);
        if (!shortName) continue;
        for (const std::string& other : names) {
            if (&other == name) continue;
            const std::optional<std::u32string> longName = DecodeUtf8(other);
            if (longName && MayBeShortNameOf(*shortName, *longName)) {
                refuse(*name, other, Other::AmongTheSource);
            }
        }
    }
}

}  // namespace

std::string NameKey(std::string_view name, const DiskRules& rules) {
    if (!rules.foldsNames) return std::string(name);
    const std::optional<std::u32string> decoded = DecodeUtf8(name);
    std::string key;
    key.reserve(name.size());
    if (!decoded) {
        for (const char c : name) key.push_back(AsciiLower(c));
        return key;
    }
    if (!rules.upCase) {
        for (const char32_t c : *decoded) AppendUtf8(key, FoldCodePoint(c));
        return key;
    }
    // Unit by unit in UTF-16, as the disk compares names.
    const UpCaseTable& table = *rules.upCase;
    for (const char32_t c : *decoded) {
        if (c < 0x10000) {
            AppendUtf8(key, table.Upper(static_cast<char16_t>(c)));
            continue;
        }
        const auto high = table.Upper(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        const auto low = table.Upper(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        if (high >= 0xD800 && high < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
            AppendUtf8(key, 0x10000 + ((char32_t{high} - 0xD800) << 10) + (low - 0xDC00));
        } else {
            AppendUtf8(key, high);  // a table that takes surrogates elsewhere
            AppendUtf8(key, low);
        }
    }
    return key;
}

std::optional<std::string> ForbiddenName(std::string_view name, const DiskRules& rules) {
    const std::optional<std::u32string> decoded = DecodeUtf8(name);
    if (rules.unicodeNames && !decoded) {
        return "the name is not valid UTF-8, and " + ThisDisk(rules) +
               " stores names in Unicode: it cannot hold it";
    }
    if (rules.asciiNamesOnly &&
        std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })) {
        return "the name has characters other than ASCII, which " + ThisDisk(rules) +
               " (mounted through fusefat) cannot hold";
    }
    if (rules.windowsNames) {
        for (const char c : name) {
            if (std::string_view(":?*\"<>|\\").find(c) != std::string_view::npos) {
                return std::string("the name contains '") + c + "', which " + ThisDisk(rules) +
                       " cannot hold in a name";
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return "the name contains the control character " +
                       Hex(static_cast<unsigned char>(c)) + ", which " + ThisDisk(rules) +
                       " cannot hold in a name";
            }
        }
        if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
            return std::string("the name ends in a ") + (name.back() == '.' ? "dot" : "space") +
                   ", which " + ThisDisk(rules) + " cannot hold (Windows drops it)";
        }
        // NTFS refuses them itself, and a share takes them for devices whatever disk the server
        // keeps them on (samba gives them mangled names: "aux.txt" arrives as "AHY9U3~9.TXT");
        // FAT and exFAT hold them, so they are copied there.
        if ((rules.family == DiskFamily::Ntfs || rules.family == DiskFamily::Smb) &&
            IsDeviceName(name)) {
            return "Windows keeps the name \"" + std::string(name.substr(0, name.find('.'))) +
                   "\" for a device, so " + ThisDisk(rules) + " cannot hold it";
        }
    }
    if (rules.unicodeNames && decoded && Utf16Length(*decoded) > 255) {
        return "the name is " + std::to_string(Utf16Length(*decoded)) + " UTF-16 units long, and " +
               ThisDisk(rules) + " holds at most 255";
    }
    return std::nullopt;
}

std::string SpelledOnDisk(const std::string& path) {
    if (path.empty() || path[0] != '/') return path;
    std::string spelled = "/";
    std::size_t start = 1;
    while (start < path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string name = path.substr(start, slash - start);
        start = slash + 1;
        if (name.empty()) continue;
        std::string chosen = name;
        const UniqueFd fd(::open(spelled.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd && name != "." && name != "..") {
            std::vector<std::string> listed = NamesIn(fd.get());
            if (std::find(listed.begin(), listed.end(), name) == listed.end()) {
                const DiskRules rules = RulesOf(fd.get(), spelled);
                const std::string key = NameKey(name, rules);
                std::sort(listed.begin(), listed.end());
                for (const std::string& entry : listed) {
                    if (rules.foldsNames && NameKey(entry, rules) == key) {
                        chosen = entry;
                        break;
                    }
                }
            }
        }
        spelled = path::Join(spelled, chosen);
    }
    return spelled;
}

std::string FolderKey(const std::string& path, const DiskRules& rules,
                      const std::string& operation) {
    const std::optional<std::string> real = path::RealPath(path);
    if (!real) ThrowErrno(operation, path);
    std::string spelled = NameRulesInForce().spelledOnDisk(*real);
    if (!rules.foldsNames) return spelled;
    std::string keyed;
    std::size_t start = 0;
    while (start <= spelled.size()) {
        const std::size_t end = std::min(spelled.find('/', start), spelled.size());
        if (end > start) {
            keyed += '/';
            keyed += NameRulesInForce().nameKey(
                std::string_view(spelled).substr(start, end - start), rules);
        }
        start = end + 1;
    }
    return keyed.empty() ? "/" : keyed;
}

NameRules& NameRulesInForce() noexcept {
    static NameRules rules;
    return rules;
}

void CheckNamesFit(const std::vector<std::string>& names, const std::string& sourceFolder,
                   const std::string& destinationFolder, const DiskRules& rules) {
    std::map<std::string, const std::string*> byKey;
    for (const std::string& name : names) {
        if (const std::optional<std::string> reason =
                NameRulesInForce().forbiddenName(name, rules)) {
            throw Failure("copy " + path::Join(sourceFolder, name) + " into", destinationFolder,
                          *reason);
        }
        if (!rules.foldsNames) continue;
        const auto [at, added] = byKey.emplace(NameRulesInForce().nameKey(name, rules), &name);
        if (!added) {
            throw Failure("copy " + path::Join(sourceFolder, *at->second) + " and " +
                              path::Join(sourceFolder, name) + " into",
                          destinationFolder,
                          ThisDisk(rules) +
                              " takes them for one name (it does not tell letter case apart), "
                              "so one would replace the other");
        }
    }
    if (rules.findsShortNames) CheckShortNames(names, sourceFolder, destinationFolder, rules);
}

}  // namespace haldrin::engine
