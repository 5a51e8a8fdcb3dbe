/*
 * Decides whether Windows can hold a name and folds names to the key under which a volume files
 * them. ForbiddenName returns the first reason it finds against a name. NameKey replaces each
 * UTF-16 unit through a full table of capitals, which is built once for each folding from the
 * compact runs in the included tables.
 */
#include "WinNames.h"

#include <array>
#include <vector>

namespace haldrin::engine::win {
namespace {

// first, first + step, ... up to last have the capital letter + delta; every other unit is its
// own capital.
struct UpCaseRun {
    char16_t first;
    char16_t last;
    int delta;
    int step;
};

#include "../UpCaseTables.inc"

template <std::size_t N>
std::vector<wchar_t> FromRuns(const UpCaseRun (&runs)[N]) {
    std::vector<wchar_t> capitals(0x10000);
    for (std::size_t unit = 0; unit < capitals.size(); ++unit) {
        capitals[unit] = static_cast<wchar_t>(unit);
    }
    for (const UpCaseRun& run : runs) {
        // The counter is wider than char16_t, so a run that ends at 0xFFFF stops instead of
        // wrapping to 0. A run of a to z with delta -32 and step 1 turns 0x61 into 0x41. The step
        // must not be 0.
        for (unsigned unit = run.first; unit <= run.last; unit += static_cast<unsigned>(run.step)) {
            capitals[unit] = static_cast<wchar_t>(static_cast<int>(unit) + run.delta);
        }
    }
    return capitals;
}

const std::vector<wchar_t>& Capitals(Folding folding) {
    // Both tables are built on the first call, safely across threads, and live until the program
    // ends, so the reference stays valid.
    static const std::vector<wchar_t> kNtfs = FromRuns(kNtfsUpCase);
    static const std::vector<wchar_t> kExFat = FromRuns(kExFatUpCase);
    return folding == Folding::ExFat ? kExFat : kNtfs;
}

wchar_t AsciiUpper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

// Windows keeps these for devices in every folder, whatever follows a dot, and the digits 1, 2
// and 3 also as superscripts.
bool IsDeviceName(std::wstring_view name) {
    // For "con .txt" the stem is "con ", then "con", then "CON": a device. A name without a dot is
    // taken whole.
    std::wstring stem(name.substr(0, name.find(L'.')));
    while (!stem.empty() && stem.back() == L' ') stem.pop_back();
    for (wchar_t& c : stem) c = AsciiUpper(c);
    static constexpr std::array<std::wstring_view, 4> kPlain = {L"CON", L"PRN", L"AUX", L"NUL"};
    for (const std::wstring_view device : kPlain) {
        if (stem == device) return true;
    }
    // "COM1" goes on to the digit check; "COM10" has five units and is an ordinary name.
    if (stem.size() != 4 || !(stem.starts_with(L"COM") || stem.starts_with(L"LPT"))) return false;
    const wchar_t digit = stem[3];
    return (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' ||
           digit == L'\u00B3';
}

}  // namespace

std::optional<std::string> ForbiddenName(std::wstring_view name, std::size_t longest) {
    // The empty name must be caught first: name.back() below needs at least one unit.
    if (name.empty() || name == L"." || name == L"..") return "Windows holds no entry of that name";
    if (name.size() > longest) {
        return "the name is longer than the " + std::to_string(longest) +
               " characters this disk holds";
    }
    for (const wchar_t c : name) {
        if (c < 0x20) return "Windows holds no name with a control character";
        if (std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos) {
            return "Windows holds no name with any of < > : \" / \\ | ? *";
        }
    }
    if (name.back() == L'.' || name.back() == L' ') {
        return "Windows holds no name that ends with a dot or a space";
    }
    if (IsDeviceName(name)) return "Windows keeps the name for a device";
    return std::nullopt;
}

std::wstring NameKey(std::wstring_view name, Folding folding) {
    const std::vector<wchar_t>& capitals = Capitals(folding);
    std::wstring key(name);
    // The cast keeps the index below 0x10000, the table's size.
    for (wchar_t& c : key) c = capitals[static_cast<char16_t>(c)];
    return key;
}

}  // namespace haldrin::engine::win
