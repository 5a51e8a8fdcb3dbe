#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NameRules.h"
#include "TempTree.h"
#include "UpCase.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::engine {
namespace {

DiskRules ExFat() {
    DiskRules rules{true, true, DiskFamily::ExFat, true, false};
    rules.upCase = ExFatStandardUpCase();
    return rules;
}
// NTFS mounted with ignore_case (lowntfs-3g) or nocase (ntfs3).
DiskRules NtfsIgnoringCase() {
    DiskRules rules{true, true, DiskFamily::Ntfs, true, false};
    rules.upCase = NtfsStandardUpCase();
    rules.findsShortNames = true;
    return rules;
}
DiskRules FuseFat() { return {true, true, DiskFamily::Fat, true, true}; }
// FAT through the kernel's driver: Unicode names, and a look-up finds short names too.
DiskRules KernelFat() {
    DiskRules rules{true, true, DiskFamily::Fat, true, false};
    rules.findsShortNames = true;
    return rules;
}
DiskRules NtfsAsTheDesktopMountsIt() { return {false, true, DiskFamily::Ntfs, true, false}; }
DiskRules NtfsWithPosixNames() { return {false, false, DiskFamily::Ntfs, true, false}; }
// A Windows share through gvfs or smbnetfs: folds by Unicode's case folding, as samba does.
DiskRules Share() {
    DiskRules rules{true, true, DiskFamily::Smb, true, false};
    rules.holdsLinks = false;
    rules.keepsModes = false;
    rules.fileSystem = "fuse.gvfsd-fuse";
    return rules;
}
DiskRules Ext4() {
    DiskRules rules{false, false, DiskFamily::Posix, false, false};
    rules.fileSystem = "ext4";
    return rules;
}

std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// ---- How the table rows print ---------------------------------------------------------------

// The length of the UTF-8 sequence that starts at `at`, or 0 where none does.
std::size_t Utf8Length(const std::string& text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    if (lead >= 0xC2 && lead < 0xE0) {
        length = 2;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    }
    if (length == 0 || at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
    }
    return length;
}

// The code point of the UTF-8 sequence of `length` bytes at `at`.
unsigned CodePoint(const std::string& text, std::size_t at, std::size_t length) {
    constexpr std::array<unsigned, 5> kLeadBits{0, 0x7FU, 0x1FU, 0x0FU, 0x07U};
    unsigned point = static_cast<unsigned char>(text[at]) & kLeadBits.at(length);
    for (std::size_t i = 1; i < length; ++i) {
        point = (point << 6U) | (static_cast<unsigned char>(text[at + i]) & 0x3FU);
    }
    return point;
}

// "U+212A".
std::string Hex(unsigned point) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string digits;
    for (; point != 0 || digits.size() < 4; point >>= 4U) digits.insert(0, 1, kHex[point & 0xFU]);
    return "U+" + digits;
}

// A name in quotes as the row holds it: letters of every script as they are, followed by the
// code points of those outside ASCII that may look like others (below the CJK blocks: the Kelvin
// sign and K, é in one code point and in two); other bytes (control characters, bytes that are
// not UTF-8) as \xNN. A long name is shortened, with its length.
std::string Quoted(const std::string& name) {
    constexpr std::size_t kShown = 24;
    std::string out = "\"";
    std::string points;
    std::size_t at = 0;
    while (at < name.size() && at < kShown) {
        const auto byte = static_cast<unsigned char>(name[at]);
        if (const std::size_t length = byte >= 0x80 ? Utf8Length(name, at) : 0; length > 0) {
            out.append(name, at, length);
            constexpr unsigned kFirstCjk = 0x3000;
            if (const unsigned point = CodePoint(name, at, length); point < kFirstCjk) {
                points += (points.empty() ? "" : " ") + Hex(point);
            }
            at += length;
            continue;
        }
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte < 0x20 || byte >= 0x7F) {
            constexpr std::string_view kHex = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[byte >> 4U];
            out += kHex[byte & 0xFU];
        } else {
            out += static_cast<char>(byte);
        }
        ++at;
    }
    out += '"';
    if (at < name.size()) out += "... (" + std::to_string(name.size()) + " bytes)";
    if (!points.empty()) out += " (" + points + ")";
    return out;
}

std::string Quoted(const std::vector<std::string>& names) {
    std::string out = "{";
    for (const std::string& name : names) out += (out.size() > 1 ? ", " : "") + Quoted(name);
    return out + "}";
}

// "exFAT (folds by its up-case table, Windows names, UTF-16)".
std::string Describe(const DiskRules& rules) {
    std::vector<std::string> traits;
    if (rules.foldsNames) {
        traits.emplace_back(rules.upCase ? "folds by its up-case table" : "folds names");
    }
    if (rules.windowsNames) traits.emplace_back("Windows names");
    if (rules.unicodeNames) traits.emplace_back("UTF-16");
    if (rules.asciiNamesOnly) traits.emplace_back("ASCII names only");
    if (rules.findsShortNames) traits.emplace_back("finds short names");
    std::string out = FamilyName(rules) + " (";
    for (const std::string& trait : traits) out += (out.back() == '(' ? "" : ", ") + trait;
    return out + (traits.empty() ? "case-sensitive)" : ")");
}

// ---- NameKey --------------------------------------------------------------------------------

struct KeyCase {
    const char* what;
    std::string a;
    std::string b;
    DiskRules rules;
    bool oneName;
};

// "README.TXT" and "readme.txt" on exFAT (...): one name
void PrintTo(const KeyCase& c, std::ostream* out) {
    *out << Quoted(c.a) << " and " << Quoted(c.b) << " on " << Describe(c.rules) << ": "
         << (c.oneName ? "one name" : "two names");
}

class NameKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(NameKeyTest, TellsWhetherTwoNamesAreOneOnTheDisk) {
    const KeyCase& c = GetParam();
    EXPECT_EQ(NameKey(c.a, c.rules) == NameKey(c.b, c.rules), c.oneName)
        << c.a << " / " << c.b << " on " << FamilyName(c.rules);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameKeyTest,
    ::testing::Values(
        KeyCase{"AsciiCase", "README.TXT", "readme.txt", ExFat(), true},
        KeyCase{"AsciiCaseMixed", "ReadMe.txt", "rEADmE.TXT", FuseFat(), true},
        KeyCase{"DifferentLetters", "readme.txt", "readme.txd", ExFat(), false},
        KeyCase{"Latin1", "Ä.txt", "ä.txt", ExFat(), true},
        KeyCase{"Latin1Thorn", "Þ", "þ", ExFat(), true},
        KeyCase{"YWithDiaeresis", "Ÿ", "ÿ", ExFat(), true},
        KeyCase{"LatinExtendedA", "ŁÓDŹ", "łódź", ExFat(), true},
        KeyCase{"LatinExtendedB", "Ǆ", "ǆ", ExFat(), true},
        KeyCase{"Vietnamese", "TIẾNG VIỆT", "tiếng việt", ExFat(), true},
        KeyCase{"Greek", "ΣΟΦΊΑ", "σοφία", ExFat(), true},
        KeyCase{"GreekFinalSigma", "ς", "Σ", ExFat(), true},
        KeyCase{"Cyrillic", "ДОКУМЕНТ", "документ", ExFat(), true},
        KeyCase{"CyrillicYo", "Ё", "ё", ExFat(), true},
        KeyCase{"Armenian", "ԱԲ", "աբ", ExFat(), true},
        KeyCase{"FullWidth", "ＲＥＡＤＭＥ", "ｒｅａｄｍｅ", ExFat(), true},
        KeyCase{"FullWidthIsNotAscii", "Ａ", "a", ExFat(), false},
        KeyCase{"RomanNumeral", "Ⅻ", "ⅻ", ExFat(), true},
        KeyCase{"CircledLetter", "Ⓐ", "ⓐ", ExFat(), true},
        KeyCase{"DotlessIStaysApart", "ı", "I", ExFat(), false},
        KeyCase{"JapaneseUnchanged", "配布ファイル", "配布ファイル", ExFat(), true},
        KeyCase{"KatakanaWidthsStayApart", "ｶ", "カ", ExFat(), false},
        // The disks keep each Unicode form as it is written: é as one code point and as e with
        // an accent are two names on exFAT and NTFS alike.
        KeyCase{"NfcAndNfdStayApart", "\xc3\xa9.txt", "e\xcc\x81.txt", ExFat(), false},
        // Outside the BMP exFAT compares UTF-16 units, which its up-case table leaves alone.
        KeyCase{"DeseretStaysApart", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", ExFat(), false},
        // Bytes that are not UTF-8: only their ASCII letters fold.
        KeyCase{"InvalidUtf8AsciiFolds",
                "\xff"
                "ABC",
                "\xff"
                "abc",
                ExFat(), true},
        KeyCase{"InvalidUtf8RestStays", "\xff\xc3\x84", "\xff\xc3\xa4", ExFat(), false},
        // The up-case tables of exFAT and NTFS, not Unicode's case folding: the signs that look
        // like letters are their own capitals, and so are ß and the letters NTFS' table leaves.
        KeyCase{"KelvinSignOnExFat", "\u212A.txt", "k.txt", ExFat(), false},
        KeyCase{"KelvinSignAndKOnExFat", "\u212A.txt", "K.txt", ExFat(), false},
        KeyCase{"OhmSignOnExFat", "\u2126", "ω", ExFat(), false},
        KeyCase{"AngstromSignOnExFat", "\u212B", "å", ExFat(), false},
        KeyCase{"SharpSOnExFat", "ß", "ẞ", ExFat(), false},
        KeyCase{"KelvinSignOnNtfs", "\u212A", "k", NtfsIgnoringCase(), false},
        KeyCase{"FinalSigmaOnNtfs", "ς", "σ", NtfsIgnoringCase(), false},
        KeyCase{"SigmaOnNtfs", "Σ", "σ", NtfsIgnoringCase(), true},
        KeyCase{"CyrillicZemlyaOnNtfs", "Ꙁ.txt", "ꙁ.txt", NtfsIgnoringCase(), true},
        KeyCase{"EgyptologicalAlefOnNtfs", "Ꜣ", "ꜣ", NtfsIgnoringCase(), true},
        KeyCase{"CyrillicZemlyaOnExFat", "Ꙁ", "ꙁ", ExFat(), false},
        KeyCase{"GeorgianOnNtfs", "Ⴀ", "ⴀ", NtfsIgnoringCase(), true},
        KeyCase{"DeseretOnNtfs", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", NtfsIgnoringCase(), false},
        KeyCase{"AsciiOnNtfs", "ReadMe.TXT", "README.txt", NtfsIgnoringCase(), true},
        // FAT keeps Unicode's folding, which joins more than the driver may: a copy refused, no
        // file lost.
        KeyCase{"KelvinSignOnFat", "\u212A", "k", KernelFat(), true},
        KeyCase{"CaseSensitiveNtfs", "README.TXT", "readme.txt", NtfsAsTheDesktopMountsIt(), false},
        KeyCase{"AsciiOnAShare", "Docs", "docs", Share(), true},
        KeyCase{"CyrillicOnAShare", "ДОКУМЕНТ.txt", "документ.txt", Share(), true},
        KeyCase{"NfcAndNfdOnAShare", "\xc3\xa9.txt", "e\xcc\x81.txt", Share(), false},
        KeyCase{"CaseSensitiveExt4", "Ä", "ä", Ext4(), false}),
    [](const ::testing::TestParamInfo<KeyCase>& row) { return std::string(row.param.what); });

TEST(NameKeyTest, LeavesTheNameAsItIsWhereTheDiskDoesNotFold) {
    EXPECT_EQ(NameKey("ReadMe.TXT", Ext4()), "ReadMe.TXT");
    EXPECT_EQ(NameKey("ReadMe.TXT", ExFat()), NameKey("readme.txt", ExFat()));
}

// A volume may hold another table than the standard one: its names fold by its own.
TEST(NameKeyTest, FollowsTheVolumesOwnTable) {
    std::vector<char16_t> capitals(0x10000);
    for (std::size_t unit = 0; unit < capitals.size(); ++unit) {
        capitals[unit] = static_cast<char16_t>(unit);
    }
    capitals[u'\u00DF'] = u'\u1E9E';  // ß and ẞ one name, and nothing else
    DiskRules rules = ExFat();
    rules.upCase = std::make_shared<const UpCaseTable>(std::move(capitals));
    EXPECT_EQ(NameKey("ß.txt", rules), NameKey("ẞ.txt", rules));
    EXPECT_NE(NameKey("ß.txt", ExFat()), NameKey("ẞ.txt", ExFat()));
    EXPECT_NE(NameKey("a.txt", rules), NameKey("A.txt", rules));
}

// ---- ForbiddenName --------------------------------------------------------------------------

struct ForbiddenCase {
    const char* what;
    std::string name;
    DiskRules rules;
    // Empty: the disk holds the name. Otherwise words the reason must hold.
    std::vector<std::string> reason;
};

// "a:b.txt" on exFAT (...): refused, saying {"':'"}
void PrintTo(const ForbiddenCase& c, std::ostream* out) {
    *out << Quoted(c.name) << " on " << Describe(c.rules) << ": ";
    if (c.reason.empty()) {
        *out << "held";
    } else {
        *out << "refused, saying " << Quoted(c.reason);
    }
}

class ForbiddenNameTest : public ::testing::TestWithParam<ForbiddenCase> {};

TEST_P(ForbiddenNameTest, SaysWhyTheDiskCannotHoldTheName) {
    const ForbiddenCase& c = GetParam();
    const std::optional<std::string> reason = ForbiddenName(c.name, c.rules);
    if (c.reason.empty()) {
        EXPECT_EQ(reason, std::nullopt) << c.name;
        return;
    }
    ASSERT_TRUE(reason.has_value()) << c.name << " on " << FamilyName(c.rules);
    for (const std::string& word : c.reason)
        EXPECT_NE(reason->find(word), std::string::npos)
            << "\"" << *reason << "\" lacks \"" << word << "\"";
    EXPECT_NE(reason->find(ThisDisk(c.rules)), std::string::npos) << *reason;
}

INSTANTIATE_TEST_SUITE_P(
    Names, ForbiddenNameTest,
    ::testing::Values(
        ForbiddenCase{"Plain", "readme.txt", ExFat(), {}},
        ForbiddenCase{"Japanese", "配布ファイル.txt", ExFat(), {}},
        ForbiddenCase{"Hidden", ".hidden", ExFat(), {}},
        ForbiddenCase{"DotsInside", "a.b.c", ExFat(), {}},
        ForbiddenCase{"Colon", "a:b.txt", ExFat(), {"':'"}},
        ForbiddenCase{"Question", "why?", ExFat(), {"'?'"}},
        ForbiddenCase{"Star", "*.txt", FuseFat(), {"'*'"}},
        ForbiddenCase{"Quote", "say \"hi\"", ExFat(), {"'\"'"}},
        ForbiddenCase{"Less", "a<b", NtfsAsTheDesktopMountsIt(), {"'<'"}},
        ForbiddenCase{"Greater", "a>b", ExFat(), {"'>'"}},
        ForbiddenCase{"Bar", "a|b", ExFat(), {"'|'"}},
        ForbiddenCase{"Backslash", "a\\b", ExFat(), {"'\\'"}},
        ForbiddenCase{"Tab", "a\tb", ExFat(), {"control character 0x9"}},
        ForbiddenCase{"Escape", "a\x1b", NtfsAsTheDesktopMountsIt(), {"control character 0x1B"}},
        ForbiddenCase{"DelIsHeld", "a\x7f", ExFat(), {}},
        ForbiddenCase{"TrailingDot", "notes.", ExFat(), {"ends in a dot"}},
        ForbiddenCase{"TrailingSpace", "notes ", FuseFat(), {"ends in a space"}},
        ForbiddenCase{"LeadingSpaceIsHeld", " notes", ExFat(), {}},
        ForbiddenCase{"Device", "CON", NtfsAsTheDesktopMountsIt(), {"\"CON\"", "device"}},
        ForbiddenCase{
            "DeviceWithExtension", "aux.h", NtfsAsTheDesktopMountsIt(), {"\"aux\"", "device"}},
        ForbiddenCase{"DeviceAnyCase", "Com1.txt", NtfsAsTheDesktopMountsIt(), {"device"}},
        ForbiddenCase{"DeviceOnADiskThatHoldsIt", "aux.h", ExFat(), {}},
        // samba gives them mangled names on the server ("CSHOFG~F", "AHY9U3~9.TXT").
        ForbiddenCase{"DeviceOnAShare", "CON", Share(), {"\"CON\"", "device", "SMB share"}},
        ForbiddenCase{"DeviceWithExtensionOnAShare", "aux.txt", Share(), {"\"aux\"", "device"}},
        ForbiddenCase{"TrailingDotOnAShare", "notes.", Share(), {"ends in a dot"}},
        ForbiddenCase{"TrailingSpaceOnAShare", "notes ", Share(), {"ends in a space"}},
        ForbiddenCase{"ColonOnAShare", "a:b", Share(), {"':'"}},
        ForbiddenCase{"QuestionOnAShare", "why?", Share(), {"'?'"}},
        ForbiddenCase{"BarOnAShare", "a|b", Share(), {"'|'"}},
        ForbiddenCase{"NotUtf8OnAShare", "bad\xff", Share(), {"not valid UTF-8"}},
        ForbiddenCase{"JapaneseOnAShare", "配布ファイル.txt", Share(), {}},
        ForbiddenCase{"LongerThanADevice", "CONSOLE.txt", ExFat(), {}},
        ForbiddenCase{"Longest", Repeat("a", 255), ExFat(), {}},
        ForbiddenCase{"TooLong", Repeat("a", 256), ExFat(), {"256 UTF-16 units", "255"}},
        // 765 bytes but 255 UTF-16 units: exFAT and NTFS hold it (measured).
        ForbiddenCase{"LongestJapanese", Repeat("あ", 255), NtfsWithPosixNames(), {}},
        ForbiddenCase{
            "TooLongJapanese", Repeat("あ", 256), NtfsWithPosixNames(), {"256 UTF-16 units"}},
        // Each of these takes two UTF-16 units.
        ForbiddenCase{"LongestEmoji", Repeat("\xf0\x9f\x98\x80", 127), ExFat(), {}},
        ForbiddenCase{
            "TooLongEmoji", Repeat("\xf0\x9f\x98\x80", 128), ExFat(), {"256 UTF-16 units"}},
        ForbiddenCase{"NotUtf8", "bad\xff\xfe", ExFat(), {"not valid UTF-8"}},
        ForbiddenCase{"NotUtf8OnNtfs", "bad\xc0\xaf", NtfsWithPosixNames(), {"not valid UTF-8"}},
        // fusefat 0.1 refuses every name with a character past ASCII (measured: EPERM); 0.3
        // takes them but finds each also under other names ("e.txt" for "é.txt").
        ForbiddenCase{"JapaneseOnFuseFat", "日本.txt", FuseFat(), {"other than ASCII", "fusefat"}},
        ForbiddenCase{"AccentOnFuseFat", "caf\xc3\xa9", FuseFat(), {"other than ASCII"}},
        ForbiddenCase{"AsciiOnFuseFat", "long name with spaces.txt", FuseFat(), {}},
        // Without windows_names ntfs-3g keeps such names in its POSIX namespace.
        ForbiddenCase{"ColonOnPosixNtfs", "a:b", NtfsWithPosixNames(), {}},
        ForbiddenCase{"TrailingDotOnPosixNtfs", "notes.", NtfsWithPosixNames(), {}},
        ForbiddenCase{"ColonOnExt4", "a:b", Ext4(), {}},
        ForbiddenCase{"NotUtf8OnExt4", "bad\xff", Ext4(), {}}),
    [](const ::testing::TestParamInfo<ForbiddenCase>& row) { return std::string(row.param.what); });

// ---- CheckNamesFit --------------------------------------------------------------------------

struct FitCase {
    const char* what;
    std::vector<std::string> names;
    DiskRules rules;
    // Empty: the names fit. Otherwise words the failure must hold.
    std::vector<std::string> failure;
};

// {"a.txt", "A.TXT"} on exFAT (...): refused, saying {...}
void PrintTo(const FitCase& c, std::ostream* out) {
    *out << Quoted(c.names) << " on " << Describe(c.rules) << ": ";
    if (c.failure.empty()) {
        *out << "all fit";
    } else {
        *out << "refused, saying " << Quoted(c.failure);
    }
}

class CheckNamesFitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(CheckNamesFitTest, RefusesNamesTheDiskCannotHoldApart) {
    const FitCase& c = GetParam();
    try {
        CheckNamesFit(c.names, "/src/docs", "/media/stick", c.rules);
        EXPECT_TRUE(c.failure.empty()) << "nothing was refused";
    } catch (const Failure& failure) {
        const std::string message = failure.what();
        EXPECT_FALSE(c.failure.empty()) << message;
        for (const std::string& word : c.failure) {
            EXPECT_NE(message.find(word), std::string::npos) << message << "\nlacks: " << word;
        }
        EXPECT_NE(message.find("/media/stick"), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, CheckNamesFitTest,
    ::testing::Values(
        FitCase{"DistinctNames", {"a.txt", "b.txt", "日本.txt"}, ExFat(), {}},
        FitCase{"CaseTwins",
                {"README.TXT", "other.txt", "readme.txt"},
                ExFat(),
                {"/src/docs/README.TXT", "/src/docs/readme.txt", "exFAT", "one name"}},
        FitCase{"UmlautTwins", {"Ä.txt", "ä.txt"}, ExFat(), {"/src/docs/Ä.txt", "/src/docs/ä.txt"}},
        FitCase{"TwinsOnCaseSensitiveNtfs",
                {"README.TXT", "readme.txt"},
                NtfsAsTheDesktopMountsIt(),
                {}},
        FitCase{"Forbidden", {"ok.txt", "a:b"}, ExFat(), {"/src/docs/a:b", "':'", "exFAT"}},
        FitCase{"NonAsciiOnFuseFat", {"日本.txt"}, FuseFat(), {"/src/docs/日本.txt", "ASCII"}},
        FitCase{"NoNames", {}, ExFat(), {}},
        FitCase{"KelvinSignAndKOnExFat", {"\u212A.txt", "k.txt"}, ExFat(), {}},
        FitCase{"FoldersOnAShare",
                {"Docs", "docs"},
                Share(),
                {"/src/docs/Docs", "/src/docs/docs", "this SMB share takes them for one name"}},
        FitCase{"DeviceOnAShare", {"ok.txt", "aux.txt"}, Share(), {"/src/docs/aux.txt", "device"}},
        FitCase{"CyrillicZemlyaOnNtfs",
                {"Ꙁ.txt", "ꙁ.txt"},
                NtfsIgnoringCase(),
                {"/src/docs/Ꙁ.txt", "/src/docs/ꙁ.txt", "NTFS", "one name"}}),
    [](const ::testing::TestParamInfo<FitCase>& row) { return std::string(row.param.what); });

// ---- Short names ----------------------------------------------------------------------------

// Among the names of one folder copied onto FAT through the kernel's driver: a name of the form
// BASE~N.EXT that the driver may give another of them as its short name is refused with it
// (the destination "/media/stick" does not exist here, so only the names meet).
INSTANTIATE_TEST_SUITE_P(
    ShortNames, CheckNamesFitTest,
    ::testing::Values(
        FitCase{"LongNameAndItsFirstTail",
                {"abcdefghij.txt", "ABCDEF~1.TXT"},
                KernelFat(),
                {"/src/docs/ABCDEF~1.TXT", "/src/docs/abcdefghij.txt", "short name", "FAT"}},
        FitCase{"InSmallLetters", {"abcdefghij.txt", "abcdef~9.txt"}, KernelFat(), {"abcdef~9"}},
        FitCase{"SpacesDropped",
                {"Important document.txt", "IMPORT~2.TXT"},
                KernelFat(),
                {"IMPORT~2.TXT", "Important document.txt"}},
        FitCase{"ShortBase", {"a b.txt", "AB~1.TXT"}, KernelFat(), {"AB~1.TXT"}},
        FitCase{"SignsMadeUnderscores", {"a+b.txt", "A_B~1.TXT"}, KernelFat(), {"A_B~1.TXT"}},
        FitCase{"LongExtension", {"notes.text", "NOTES~1.TEX"}, KernelFat(), {"NOTES~1.TEX"}},
        FitCase{"NoExtension", {"Some folder", "SOMEFO~3"}, KernelFat(), {"SOMEFO~3"}},
        // After ~9 the driver takes two letters and four hexadecimal digits from the clock.
        FitCase{"ClockTail", {"abcdefghij.txt", "AB3F0C~2.TXT"}, KernelFat(), {"AB3F0C~2.TXT"}},
        FitCase{"LettersOutsideAscii",
                {"日本語の資料.txt", "______~1.TXT"},
                KernelFat(),
                {"______~1.TXT", "日本語の資料.txt"}},
        // What meets nothing is copied.
        FitCase{"AloneInItsFolder", {"ABCDEF~1.TXT", "other.txt"}, KernelFat(), {}},
        FitCase{"OtherExtension", {"abcdefghij.txt", "ABCDEF~1.DOC"}, KernelFat(), {}},
        FitCase{"OtherBase", {"abcdefghij.txt", "ABCDEG~1.TXT"}, KernelFat(), {}},
        FitCase{"LongNameFitsAsItIs", {"abcdefgh.txt", "ABCDEF~1.TXT"}, KernelFat(), {}},
        FitCase{"MixedCaseFitsAsItIs", {"ReadMe.txt", "README~1.TXT"}, KernelFat(), {}},
        FitCase{"TailTheDriverNeverMakes", {"abcdefghij.txt", "ABCDEF~0.TXT"}, KernelFat(), {}},
        FitCase{"TwoDigitTail", {"abcdefghij.txt", "ABCDE~10.TXT"}, KernelFat(), {}},
        FitCase{"ClockTailNotHexadecimal", {"abcdefghij.txt", "ABXYZW~2.TXT"}, KernelFat(), {}},
        // fusefat finds no entry by its short name, nor does exFAT hold short names.
        FitCase{"OnFuseFat", {"abcdefghij.txt", "ABCDEF~1.TXT"}, FuseFat(), {}},
        FitCase{"OnExFat", {"abcdefghij.txt", "ABCDEF~1.TXT"}, ExFat(), {}},
        // ntfs-3g and ntfs3 give new names no short name.
        FitCase{"OnNtfs", {"abcdefghij.txt", "ABCDEF~1.TXT"}, NtfsIgnoringCase(), {}}),
    [](const ::testing::TestParamInfo<FitCase>& row) { return std::string(row.param.what); });

// ---- On this machine's own disk -------------------------------------------------------------

// The temporary folder lies on a case-sensitive Linux file system: the lookup with another
// letter case finds nothing, and every path is already spelled as listed.
TEST(DiskRulesOnLocalDiskTest, TellsACaseSensitiveDiskByLookingUp) {
    const testing::TempTree tree;
    tree.file("Probe/Name.txt", "x");
    const DiskRules rules = RulesOfFolder(tree.path("Probe"));
    EXPECT_FALSE(rules.foldsNames) << FamilyName(rules);
    EXPECT_FALSE(rules.windowsNames) << FamilyName(rules);
    EXPECT_FALSE(FamilyName(rules).empty());
    EXPECT_EQ(SpelledOnDisk(tree.path("Probe")), tree.path("Probe"));
}

TEST(DiskRulesOnLocalDiskTest, LookingUpTellsNothingWithoutANameToAskWith) {
    const testing::TempTree tree;
    tree.folder("1234/5678");
    const UniqueFd fd(::open(tree.path("1234/5678").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(fd);
    EXPECT_EQ(FoldsByLookingUp(fd.get(), tree.path("1234/5678")), std::nullopt);
    tree.file("1234/5678/Name", "");
    EXPECT_EQ(FoldsByLookingUp(fd.get(), tree.path("1234/5678")), std::optional<bool>(false));
}

TEST(DiskRulesOnLocalDiskTest, TakesTheRulesOfTheNearestFolderThatExists) {
    const testing::TempTree tree;
    const DiskRules existing = RulesOfFolder(tree.path());
    const DiskRules missing = RulesOfFolder(tree.path("not/yet/made"));
    EXPECT_EQ(missing.family, existing.family);
    EXPECT_EQ(FamilyName(missing), FamilyName(existing));
    EXPECT_EQ(missing.foldsNames, existing.foldsNames);
}

}  // namespace
}  // namespace haldrin::engine
