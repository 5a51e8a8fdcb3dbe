#include "DiskRules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "UpCase.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/FolderEntries.h"
#include "haldrin/base/Path.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::engine {
namespace {

// ---- Unicode --------------------------------------------------------------------------------

// Simple case folding (Unicode 14) of the BMP blocks that disks fold: Latin, Greek, Cyrillic,
// Armenian, Georgian, Latin and Greek Extended, letter-like and Roman numeral forms, circled
// letters, Glagolitic, Coptic and full-width Latin. Each run maps first, first + step, ... up to
// last by adding delta. It folds the names of disks that keep no up-case table of their own (FAT,
// and others found to fold by asking them): it joins more than such a driver may (µ and μ, ſ and
// s, the Kelvin sign and k), which refuses a copy rather than losing a file.
struct FoldRun {
    char16_t first;
    char16_t last;
    int delta;
    int step;
};

constexpr FoldRun kFoldRuns[] = {
    {0x0041, 0x005A, 32, 1},     {0x00B5, 0x00B5, 775, 1},    {0x00C0, 0x00D6, 32, 1},
    {0x00D8, 0x00DE, 32, 1},     {0x0100, 0x012E, 1, 2},      {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2},      {0x014A, 0x0176, 1, 2},      {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2},      {0x017F, 0x017F, -268, 1},   {0x0181, 0x0181, 210, 1},
    {0x0182, 0x0184, 1, 2},      {0x0186, 0x0186, 206, 1},    {0x0187, 0x0187, 1, 1},
    {0x0189, 0x018A, 205, 1},    {0x018B, 0x018B, 1, 1},      {0x018E, 0x018E, 79, 1},
    {0x018F, 0x018F, 202, 1},    {0x0190, 0x0190, 203, 1},    {0x0191, 0x0191, 1, 1},
    {0x0193, 0x0193, 205, 1},    {0x0194, 0x0194, 207, 1},    {0x0196, 0x0196, 211, 1},
    {0x0197, 0x0197, 209, 1},    {0x0198, 0x0198, 1, 1},      {0x019C, 0x019C, 211, 1},
    {0x019D, 0x019D, 213, 1},    {0x019F, 0x019F, 214, 1},    {0x01A0, 0x01A4, 1, 2},
    {0x01A6, 0x01A6, 218, 1},    {0x01A7, 0x01A7, 1, 1},      {0x01A9, 0x01A9, 218, 1},
    {0x01AC, 0x01AC, 1, 1},      {0x01AE, 0x01AE, 218, 1},    {0x01AF, 0x01AF, 1, 1},
    {0x01B1, 0x01B2, 217, 1},    {0x01B3, 0x01B5, 1, 2},      {0x01B7, 0x01B7, 219, 1},
    {0x01B8, 0x01B8, 1, 1},      {0x01BC, 0x01BC, 1, 1},      {0x01C4, 0x01C4, 2, 1},
    {0x01C5, 0x01C5, 1, 1},      {0x01C7, 0x01C7, 2, 1},      {0x01C8, 0x01C8, 1, 1},
    {0x01CA, 0x01CA, 2, 1},      {0x01CB, 0x01DB, 1, 2},      {0x01DE, 0x01EE, 1, 2},
    {0x01F1, 0x01F1, 2, 1},      {0x01F2, 0x01F4, 1, 2},      {0x01F6, 0x01F6, -97, 1},
    {0x01F7, 0x01F7, -56, 1},    {0x01F8, 0x021E, 1, 2},      {0x0220, 0x0220, -130, 1},
    {0x0222, 0x0232, 1, 2},      {0x023A, 0x023A, 10795, 1},  {0x023B, 0x023B, 1, 1},
    {0x023D, 0x023D, -163, 1},   {0x023E, 0x023E, 10792, 1},  {0x0241, 0x0241, 1, 1},
    {0x0243, 0x0243, -195, 1},   {0x0244, 0x0244, 69, 1},     {0x0245, 0x0245, 71, 1},
    {0x0246, 0x024E, 1, 2},      {0x0345, 0x0345, 116, 1},    {0x0370, 0x0372, 1, 2},
    {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 116, 1},    {0x0386, 0x0386, 38, 1},
    {0x0388, 0x038A, 37, 1},     {0x038C, 0x038C, 64, 1},     {0x038E, 0x038F, 63, 1},
    {0x0391, 0x03A1, 32, 1},     {0x03A3, 0x03AB, 32, 1},     {0x03C2, 0x03C2, 1, 1},
    {0x03CF, 0x03CF, 8, 1},      {0x03D0, 0x03D0, -30, 1},    {0x03D1, 0x03D1, -25, 1},
    {0x03D5, 0x03D5, -15, 1},    {0x03D6, 0x03D6, -22, 1},    {0x03D8, 0x03EE, 1, 2},
    {0x03F0, 0x03F0, -54, 1},    {0x03F1, 0x03F1, -48, 1},    {0x03F4, 0x03F4, -60, 1},
    {0x03F5, 0x03F5, -64, 1},    {0x03F7, 0x03F7, 1, 1},      {0x03F9, 0x03F9, -7, 1},
    {0x03FA, 0x03FA, 1, 1},      {0x03FD, 0x03FF, -130, 1},   {0x0400, 0x040F, 80, 1},
    {0x0410, 0x042F, 32, 1},     {0x0460, 0x0480, 1, 2},      {0x048A, 0x04BE, 1, 2},
    {0x04C0, 0x04C0, 15, 1},     {0x04C1, 0x04CD, 1, 2},      {0x04D0, 0x052E, 1, 2},
    {0x0531, 0x0556, 48, 1},     {0x10A0, 0x10C5, 7264, 1},   {0x10C7, 0x10C7, 7264, 1},
    {0x10CD, 0x10CD, 7264, 1},   {0x1E00, 0x1E94, 1, 2},      {0x1E9B, 0x1E9B, -58, 1},
    {0x1E9E, 0x1E9E, -7615, 1},  {0x1EA0, 0x1EFE, 1, 2},      {0x1F08, 0x1F0F, -8, 1},
    {0x1F18, 0x1F1D, -8, 1},     {0x1F28, 0x1F2F, -8, 1},     {0x1F38, 0x1F3F, -8, 1},
    {0x1F48, 0x1F4D, -8, 1},     {0x1F59, 0x1F5F, -8, 2},     {0x1F68, 0x1F6F, -8, 1},
    {0x1F88, 0x1F8F, -8, 1},     {0x1F98, 0x1F9F, -8, 1},     {0x1FA8, 0x1FAF, -8, 1},
    {0x1FB8, 0x1FB9, -8, 1},     {0x1FBA, 0x1FBB, -74, 1},    {0x1FBC, 0x1FBC, -9, 1},
    {0x1FBE, 0x1FBE, -7173, 1},  {0x1FC8, 0x1FCB, -86, 1},    {0x1FCC, 0x1FCC, -9, 1},
    {0x1FD8, 0x1FD9, -8, 1},     {0x1FDA, 0x1FDB, -100, 1},   {0x1FE8, 0x1FE9, -8, 1},
    {0x1FEA, 0x1FEB, -112, 1},   {0x1FEC, 0x1FEC, -7, 1},     {0x1FF8, 0x1FF9, -128, 1},
    {0x1FFA, 0x1FFB, -126, 1},   {0x1FFC, 0x1FFC, -9, 1},     {0x2126, 0x2126, -7517, 1},
    {0x212A, 0x212A, -8383, 1},  {0x212B, 0x212B, -8262, 1},  {0x2132, 0x2132, 28, 1},
    {0x2160, 0x216F, 16, 1},     {0x2183, 0x2183, 1, 1},      {0x24B6, 0x24CF, 26, 1},
    {0x2C00, 0x2C2F, 48, 1},     {0x2C60, 0x2C60, 1, 1},      {0x2C62, 0x2C62, -10743, 1},
    {0x2C63, 0x2C63, -3814, 1},  {0x2C64, 0x2C64, -10727, 1}, {0x2C67, 0x2C6B, 1, 2},
    {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1}, {0x2C6F, 0x2C6F, -10783, 1},
    {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1},      {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2},      {0x2CEB, 0x2CED, 1, 2},
    {0x2CF2, 0x2CF2, 1, 1},      {0xFF21, 0xFF3A, 32, 1},
};

char32_t FoldCodePoint(char32_t c) {
    if (c > 0xFFFF) return c;
    const auto* end = std::end(kFoldRuns);
    const auto* run = std::upper_bound(
        std::begin(kFoldRuns), end, c,
        [](char32_t value, const FoldRun& r) { return value < static_cast<char32_t>(r.first); });
    if (run == std::begin(kFoldRuns)) return c;
    --run;
    const auto offset = static_cast<int>(c) - static_cast<int>(run->first);
    if (c > static_cast<char32_t>(run->last) || offset % run->step != 0) return c;
    return static_cast<char32_t>(static_cast<int>(c) + run->delta);
}

// The code points of `text` when it is valid UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF), else nothing.
std::optional<std::u32string> DecodeUtf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t c = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            c = lead & 0x1Fu;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            c = lead & 0x0Fu;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            c = lead & 0x07u;
            least = 0x10000;
        } else {
            return std::nullopt;
        }
        if (text.size() - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (next & 0x3Fu);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out.push_back(c);
        i += length;
    }
    return out;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::size_t Utf16Length(const std::u32string& text) {
    std::size_t units = 0;
    for (const char32_t c : text) units += c > 0xFFFF ? 2 : 1;
    return units;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "this exFAT disk", "this NTFS disk", "this fuse.sshfs disk": how a reason names the disk.
std::string ThisDisk(const DiskRules& rules) {
    return "this " + (rules.family.empty() ? std::string("destination") : rules.family) + " disk";
}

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

// ---- Short names ----------------------------------------------------------------------------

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

// ---- What the disk is -----------------------------------------------------------------------

enum class Kind { Unknown, Fat, ExFat, Ntfs };

constexpr decltype(statfs::f_type) kMsdosMagic = 0x4d44;
constexpr decltype(statfs::f_type) kExFatMagic = 0x2011BAB0;
constexpr decltype(statfs::f_type) kNtfsMagic = 0x5346544e;   // the old read-only driver
constexpr decltype(statfs::f_type) kNtfs3Magic = 0x7366746e;  // ntfs3
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

// A FUSE driver's or file-system type's name: "fusefat", "exfat", "mount.exfat-fuse",
// "ntfs-3g", "lowntfs-3g", "vfat"...
Kind KindOfName(std::string_view name) {
    std::string lower;
    for (const char c : name) lower.push_back(AsciiLower(c));
    if (lower.find("exfat") != std::string::npos) return Kind::ExFat;
    if (lower.find("ntfs") != std::string::npos) return Kind::Ntfs;
    if (lower.find("fat") != std::string::npos || lower == "msdos") return Kind::Fat;
    return Kind::Unknown;
}

struct Mount {
    std::string mountPoint;
    std::string fstype;
    std::string source;
    std::set<std::string> options;  // of the mount and of the file system
};

// /proc/self/mountinfo writes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i >= 4) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(),
                            [](char d) { return d >= '0' && d <= '7'; })) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 +
                                                (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

void AddOptions(std::set<std::string>& options, std::string_view list) {
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) options.emplace(list.substr(start, comma - start));
        start = comma + 1;
    }
}

// The mount that the device `device` is mounted by; bind mounts of it share what is read here.
std::optional<Mount> MountOf(dev_t device) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream words(line);
        for (std::string word; words >> word;) fields.push_back(word);
        if (fields.size() < 10 || fields[2] != wanted) continue;
        const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
        if (fields.end() - dash < 4) continue;
        Mount mount;
        mount.mountPoint = Unescape(fields[4]);
        mount.fstype = Unescape(dash[1]);
        mount.source = Unescape(dash[2]);
        AddOptions(mount.options, fields[5]);
        AddOptions(mount.options, dash[3]);
        return mount;
    }
    return std::nullopt;
}

// The device `source` when it is the one holding the disk `device` and the user may read it.
UniqueFd OpenDevice(const std::string& source, dev_t device) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) {
        return UniqueFd();
    }
    return UniqueFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

// The boot sector names the file system; readable where the user may read the device.
Kind KindOfBootSector(const std::string& source, dev_t device) {
    const UniqueFd fd = OpenDevice(source, device);
    std::array<char, 512> sector{};
    if (!fd ||
        ::pread(fd.get(), sector.data(), sector.size(), 0) != static_cast<ssize_t>(sector.size())) {
        return Kind::Unknown;
    }
    const std::string_view bytes(sector.data(), sector.size());
    if (bytes.substr(3, 8) == "EXFAT   ") return Kind::ExFat;
    if (bytes.substr(3, 8) == "NTFS    ") return Kind::Ntfs;
    const bool signature = bytes[510] == '\x55' && bytes[511] == '\xAA';
    if (signature && (bytes.substr(54, 3) == "FAT" || bytes.substr(82, 5) == "FAT32")) {
        return Kind::Fat;
    }
    return Kind::Unknown;
}

// What udev found on the device, where udev keeps its records.
Kind KindOfUdevRecord(dev_t device) {
    std::ifstream in("/run/udev/data/b" + std::to_string(major(device)) + ":" +
                     std::to_string(minor(device)));
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view kKey = "E:ID_FS_TYPE=";
        if (line.compare(0, kKey.size(), kKey) == 0) return KindOfName(line.substr(kKey.size()));
    }
    return Kind::Unknown;
}

std::string RealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string out = real;
    std::free(real);
    return out;
}

struct Daemon {
    Kind kind = Kind::Unknown;
    std::set<std::string> options;  // as given to it with -o
};

// The FUSE driver serving `source`, found by its command line ("ntfs-3g -o windows_names
// /dev/sdb1 /media/u/X"): the mount table does not show which driver it is nor the options it
// was given.
std::optional<Daemon> DaemonOf(const std::string& source) {
    if (source.empty()) return std::nullopt;
    const std::string sourceReal = RealPath(source);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    const FolderHandle closer(proc);
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view pid = entry->d_name;
        if (pid.empty() ||
            !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        std::ifstream in("/proc/" + std::string(pid) + "/cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
        // The driver may have been given another name of the device (/dev/disk/by-uuid/...).
        const auto namesSource = [&](const std::string& arg) {
            return arg == source || (arg.compare(0, 5, "/dev/") == 0 && !sourceReal.empty() &&
                                     RealPath(arg) == sourceReal);
        };
        if (args.empty() || std::none_of(args.begin() + 1, args.end(), namesSource)) continue;
        const std::string& program = args[0];
        Daemon daemon;
        daemon.kind = KindOfName(program.substr(program.rfind('/') + 1));
        if (daemon.kind == Kind::Unknown) continue;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "-o" && i + 1 < args.size()) {
                AddOptions(daemon.options, args[++i]);
            } else if (args[i].compare(0, 2, "-o") == 0) {
                AddOptions(daemon.options, std::string_view(args[i]).substr(2));
            }
        }
        return daemon;
    }
    return std::nullopt;
}

std::vector<std::string> NamesIn(int folderFd) {
    std::vector<std::string> names;
    const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return names;
    }
    const FolderHandle closer(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

// `name` with its first ASCII letter in the other case, or nothing when it has none.
std::optional<std::string> SwapFirstLetter(std::string name) {
    for (char& c : name) {
        if (AsciiLower(c) != AsciiUpper(c)) {
            c = c == AsciiLower(c) ? AsciiUpper(c) : AsciiLower(c);
            return name;
        }
    }
    return std::nullopt;
}

// The volume's own up-case table where the device can be read, else the one the formatting
// tools write (a desktop user may not read the device).
std::shared_ptr<const UpCaseTable> UpCaseOf(Kind kind, const std::optional<Mount>& mount,
                                            dev_t device) {
    std::shared_ptr<const UpCaseTable> table;
    if (mount) {
        const UniqueFd fd = OpenDevice(mount->source, device);
        if (fd) table = kind == Kind::ExFat ? ReadExFatUpCase(fd.get()) : ReadNtfsUpCase(fd.get());
    }
    if (table) return table;
    return kind == Kind::ExFat ? ExFatStandardUpCase() : NtfsStandardUpCase();
}

DiskRules RulesOfKind(Kind kind) {
    DiskRules rules;
    switch (kind) {
        case Kind::Fat:
        case Kind::ExFat:
            rules.family = kind == Kind::Fat ? "FAT" : "exFAT";
            rules.keepsModes = false;
            rules.foldsNames = true;
            rules.windowsNames = true;
            rules.unicodeNames = true;
            rules.holdsLinks = false;
            if (kind == Kind::Fat) rules.largestFile = 0xFFFFFFFFULL;
            break;
        case Kind::Ntfs:
            rules.family = "NTFS";
            rules.unicodeNames = true;
            break;
        case Kind::Unknown:
            break;
    }
    return rules;
}

}  // namespace

std::optional<bool> FoldsByLookingUp(int folderFd, const std::string& path) {
    const auto ask = [](int dirFd, const std::vector<std::string>& names) -> std::optional<bool> {
        const std::set<std::string> listed(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::optional<std::string> swapped = SwapFirstLetter(name);
            if (!swapped || listed.count(*swapped) != 0) continue;
            struct stat st {};
            if (::fstatat(dirFd, swapped->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
            if (errno == ENOENT) return false;
        }
        return std::nullopt;
    };
    if (const std::optional<bool> answer = ask(folderFd, NamesIn(folderFd))) return answer;

    // Else the entries of its parent, where that lies on the same disk.
    struct stat folder {};
    struct stat parent {};
    const UniqueFd parentFd(::open(path::Parent(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd || ::fstat(folderFd, &folder) != 0 || ::fstat(parentFd.get(), &parent) != 0 ||
        folder.st_dev != parent.st_dev || folder.st_ino == parent.st_ino) {
        return std::nullopt;
    }
    return ask(parentFd.get(), NamesIn(parentFd.get()));
}

DiskRules RulesOf(int folderFd, const std::string& path) {
    struct statfs fs {};
    struct stat st {};
    if (::fstatfs(folderFd, &fs) != 0 || ::fstat(folderFd, &st) != 0) return {};
    const std::optional<Mount> mount = MountOf(st.st_dev);

    Kind kind = Kind::Unknown;
    std::optional<Daemon> daemon;
    if (fs.f_type == kMsdosMagic) {
        kind = Kind::Fat;
    } else if (fs.f_type == kExFatMagic) {
        kind = Kind::ExFat;
    } else if (fs.f_type == kNtfsMagic || fs.f_type == kNtfs3Magic) {
        kind = Kind::Ntfs;
    } else if (fs.f_type == kFuseMagic && mount) {
        // "fuse.fusefat", "fuseblk.exfat": the driver names itself; a bare "fuseblk" does not.
        const std::size_t dot = mount->fstype.find('.');
        if (dot != std::string::npos) kind = KindOfName(mount->fstype.substr(dot + 1));
        if (kind == Kind::Unknown) kind = KindOfBootSector(mount->source, st.st_dev);
        if (kind == Kind::Unknown) kind = KindOfUdevRecord(st.st_dev);
        // The driver's command line, for what nothing else tells, and for NTFS its options.
        if (kind == Kind::Unknown || kind == Kind::Ntfs) daemon = DaemonOf(mount->source);
        if (kind == Kind::Unknown && daemon) kind = daemon->kind;
    }

    DiskRules rules = RulesOfKind(kind);
    if (rules.family.empty()) {
        rules.family = mount ? mount->fstype : Hex(static_cast<unsigned>(fs.f_type));
    }
    rules.throughDaemon = fs.f_type == kFuseMagic;
    rules.walksFolders = rules.throughDaemon && kind == Kind::ExFat;
    if (mount && mount->fstype == "fuse.fusefat") rules.asciiNamesOnly = true;
    if (kind == Kind::Ntfs) {
        std::set<std::string> options = mount ? mount->options : std::set<std::string>{};
        if (daemon) options.insert(daemon->options.begin(), daemon->options.end());
        // A FUSE mount's table entry does not show the driver's options; where its command line
        // cannot be read either, take the desktop's way of mounting NTFS, with Windows' names.
        const bool optionsUnknown = fs.f_type == kFuseMagic && !daemon;
        rules.windowsNames = optionsUnknown || options.count("windows_names") != 0;
        rules.foldsNames = options.count("ignore_case") != 0 || options.count("nocase") != 0;
    }
    if (!rules.foldsNames && kind != Kind::Fat && kind != Kind::ExFat) {
        rules.foldsNames = FoldsByLookingUp(folderFd, path).value_or(false);
    }
    if (rules.foldsNames && (kind == Kind::ExFat || kind == Kind::Ntfs)) {
        rules.upCase = UpCaseOf(kind, mount, st.st_dev);
    }
    // The kernel's FAT driver gives every long name a short one and finds it by either; NTFS
    // finds the short names Windows gave.
    rules.findsShortNames = fs.f_type == kMsdosMagic || kind == Kind::Ntfs;
    return rules;
}

DiskRules RulesOfFolder(const std::string& path) {
    std::string folder = path.empty() ? std::string(".") : path;
    for (;;) {
        const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd) return RulesOf(fd.get(), folder);
        const int error = errno;
        const std::string parent = path::Parent(folder);
        if (error != ENOENT || parent == folder) return {};
        folder = parent;
    }
}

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
        // Only NTFS refuses them itself; FAT and exFAT hold them, so they are copied there.
        if (rules.family == "NTFS" && IsDeviceName(name)) {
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

namespace {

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
        std::string other = "another entry";
        for (const std::string& entry : *listed) {
            struct stat st {};
            if (::fstatat(folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                st.st_ino == found.st_ino) {
                other = entry;
                break;
            }
        }
        refuse(*name, other, Other::AlreadyThere);
    }

    // Among the names: only the FAT driver makes short names for the long names it writes.
    if (rules.family != "FAT") return;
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
