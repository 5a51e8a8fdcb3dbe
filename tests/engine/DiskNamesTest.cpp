#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Entries.h"
#include "NameRules.h"
#include "RemovableDisk.h"
#include "TempTree.h"
#include "TreeState.h"
#include "UpCase.h"
#include "Utf8.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/UniqueFd.h"
#include "haldrin/engine/CopyEngine.h"

// How real disks tell names apart, asked of the disks themselves: which pairs of letters a
// folding disk takes for one name, and which names the kernel's FAT driver finds by the short
// name it gave another entry. Each test skips where this machine cannot mount the disk (the
// kernel's drivers run in the virtual machines of the test stage).
namespace haldrin::engine {
namespace {

using testing::DescribeTree;
using testing::DiskFormat;
using testing::DiskMount;
using testing::RemovableDisk;
using testing::TempTree;
using testing::Utf8;

const NameFilter kEverything = [](std::string_view) { return true; };

// A copy run: the folders, then the files, each where the source has some.
void CopyAll(const std::string& source, const std::string& destination) {
    bool folders = false;
    bool files = false;
    for (const auto& entry : std::filesystem::directory_iterator(source)) {
        (entry.is_directory() ? folders : files) = true;
    }
    if (folders) CopyEntries(CopyKind::Folders, source, kEverything, destination, true);
    if (files) CopyEntries(CopyKind::Files, source, kEverything, destination, true);
}

// Makes the file (and its folders) holding exactly `contents`.
void WriteFile(const std::string& path, const std::string& contents) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    ASSERT_TRUE(out.good()) << path;
}

DiskMount WithOption(DiskMount how, const std::string& prefix, const std::string& option) {
    for (std::string& existing : how.options) {
        if (existing.compare(0, prefix.size(), prefix) == 0) existing = option;
    }
    return how;
}

class MountedDisk : public ::testing::Test {
  protected:
    void Mount(const DiskMount& how) {
        std::string whyNot;
        disk_ = RemovableDisk::Mount(how, whyNot);
        if (!disk_) GTEST_SKIP() << how.Describe() << ": " << whyNot;
    }
    // A fresh folder on the disk.
    std::string Folder(const std::string& name) const {
        std::string path = disk_->path(name);
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path << ": " << std::strerror(errno);
        return path;
    }

    TempTree local_;
    std::unique_ptr<RemovableDisk> disk_;
};

// ---- Letter case ----------------------------------------------------------------------------

struct FoldingDisk {
    const char* what;
    DiskMount how;
    // Whether the keys must match the disk both ways: a pair it keeps apart must have two keys
    // (exFAT and NTFS, folded by their up-case tables). FAT is folded by Unicode's case folding,
    // which joins more than the driver does: that refuses a copy but loses nothing.
    bool exact;
};

void PrintTo(const FoldingDisk& disk, std::ostream* out) { *out << disk.how.Describe(); }

const FoldingDisk kFoldingDisks[] = {
    {"ExFat", testing::DesktopMount(DiskFormat::ExFat), true},
    {"KernelExFat", testing::KernelMount(DiskFormat::ExFat), true},
    {"NtfsIgnoringCase", {DiskFormat::Ntfs, "lowntfs-3g", {"ignore_case", "windows_names"}}, true},
    {"Ntfs3IgnoringCase",
     WithOption(testing::KernelMount(DiskFormat::Ntfs), "windows_names", "nocase"), true},
    {"FuseFat", testing::DesktopMount(DiskFormat::Fat), false},
    {"KernelFat", testing::KernelMount(DiskFormat::Fat), false},
};

class LetterCaseTest : public MountedDisk, public ::testing::WithParamInterface<FoldingDisk> {
  protected:
    void SetUp() override { Mount(GetParam().how); }
};

struct Pair {
    std::string a;
    std::string b;
};

// The pairs named below, every letter and its capital in the disk's standard up-case table, and
// every letter and its capital or small letter as the C library's Unicode tables have them: each
// pair one of the two kinds of disk takes for one name and the other may keep apart. Each pair's
// names begin with its own number: a FUSE driver's kernel side keeps a name it found for a while,
// and would find it again after the file went.
std::vector<Pair> CandidatePairs() {
    std::set<std::pair<char32_t, char32_t>> pairs = {
        {0x212A, 'k'},    {0x212A, 'K'},     // Kelvin sign
        {0x2126, 0x03C9}, {0x2126, 0x03A9},  // Ohm sign
        {0x212B, 0x00E5}, {0x212B, 0x00C5},  // Angstrom sign
        {0x00DF, 0x1E9E},                    // ß and ẞ
        {0x03C2, 0x03C3}, {0x03C2, 0x03A3},  // final sigma
        {0x00B5, 0x03BC}, {0x017F, 's'},    {0x01C5, 0x01C6}, {0x0131, 'I'},
        {0x0130, 'i'},    {0xA640, 0xA641}, {0xA722, 0xA723},
    };
    for (const auto& table : {ExFatStandardUpCase(), NtfsStandardUpCase()}) {
        for (char32_t c = 1; c < 0x10000; ++c) {
            const char32_t upper = table->Upper(static_cast<char16_t>(c));
            if (upper != c) pairs.emplace(c, upper);
        }
    }
    if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr) {
        for (char32_t c = 1; c < 0x10000; ++c) {
            const auto upper = static_cast<char32_t>(std::towupper(static_cast<wint_t>(c)));
            const auto lower = static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
            if (upper != c && upper < 0x10000) pairs.emplace(c, upper);
            if (lower != c && lower < 0x10000) pairs.emplace(c, lower);
        }
        std::setlocale(LC_CTYPE, "C");
    }
    std::vector<Pair> out;
    for (const auto& [a, b] : pairs) {
        const auto surrogate = [](char32_t c) { return c >= 0xD800 && c < 0xE000; };
        if (surrogate(a) || surrogate(b) || a < 0x20 || b < 0x20) continue;
        const std::string number = std::to_string(out.size()) + "_";
        out.push_back({number + Utf8(a), number + Utf8(b)});
    }
    return out;
}

// Whether the disk finds `b` in `folder` once `a` is made there; nothing when it will not make
// `a`.
std::optional<bool> FindsOnceMade(const std::string& folder, const std::string& a,
                                  const std::string& b) {
    const std::string pathA = folder + "/" + a;
    // Opened only to read: the kernel's FAT driver mounted with flush waits 0.1 s after closing a
    // file that was opened to write.
    const int fd = ::open(pathA.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    struct stat st {};
    const bool found = ::lstat((folder + "/" + b).c_str(), &st) == 0;
    // smbnetfs lets go of a closed file a moment after close() returned, and refuses to remove
    // it until then (EBUSY).
    int removed = ::unlink(pathA.c_str());
    for (int attempt = 0; removed != 0 && errno == EBUSY && attempt < 50; ++attempt) {
        ::usleep(20000);
        removed = ::unlink(pathA.c_str());
    }
    EXPECT_EQ(removed, 0) << a << ": " << std::strerror(errno);
    return found;
}

// Whether the disk takes `a` and `b` in `folder` for one name: whether it finds either once the
// other is there (the kernel's FAT driver finds "Ä.txt" once "ä.txt" is made, by the short name
// it gave it, but not "ä.txt" once "Ä.txt" is). Each probe uses names of its own: a FUSE
// driver's kernel side keeps a name it found for a while, and would find it again after the file
// went.
std::optional<bool> OneNameOnTheDisk(const std::string& folder, const std::string& a,
                                     const std::string& b) {
    const std::optional<bool> forth = FindsOnceMade(folder, "1" + a, "1" + b);
    const std::optional<bool> back = FindsOnceMade(folder, "2" + b, "2" + a);
    if (!forth || !back) return std::nullopt;
    return *forth || *back;
}

// Both ways over some 3000 pairs: two letters the disk takes for one name have one key (else a
// copy would let one file replace the other), and on exFAT and NTFS two it keeps apart have two
// (else a copy would be refused for nothing).
TEST_P(LetterCaseTest, TheKeysTellApartExactlyThePairsTheDiskTellsApart) {
    const std::string folder = Folder("pairs");
    const DiskRules rules = RulesOfFolder(folder);
    ASSERT_TRUE(rules.foldsNames) << FamilyName(rules);
    // exFAT and NTFS: the volume's own table (or, where the device cannot be read, the standard
    // one); FAT: Unicode's folding.
    EXPECT_EQ(rules.upCase != nullptr, GetParam().exact);
    int wrong = 0;
    int asked = 0;
    int refusedForNothing = 0;  // kept apart by the disk, one key here (FAT only)
    for (const Pair& pair : CandidatePairs()) {
        if (ForbiddenName(pair.a, rules) || ForbiddenName(pair.b, rules)) continue;
        const std::optional<bool> one = OneNameOnTheDisk(folder, pair.a, pair.b);
        ASSERT_TRUE(one.has_value()) << "the disk refuses \"" << pair.a << "\"";
        ++asked;
        const bool oneKey = NameKey(pair.a, rules) == NameKey(pair.b, rules);
        if (!*one && oneKey) ++refusedForNothing;
        if (*one != oneKey && (*one || GetParam().exact)) {
            ADD_FAILURE() << "\"" << pair.a << "\" and \"" << pair.b << "\" are "
                          << (*one ? "one name" : "two names") << " on the disk but have "
                          << (oneKey ? "one key" : "two keys");
            if (++wrong == 20) break;
        }
    }
    RecordProperty("pairsAsked", asked);
    RecordProperty("pairsKeptApartWithOneKey", refusedForNothing);
    if (!rules.asciiNamesOnly) {
        EXPECT_GT(asked, 1000);
    }
}

// A copy run onto the disk: a pair it takes for one is refused before anything is written,
// naming both, and a pair it keeps apart arrives whole, files and folders alike.
TEST_P(LetterCaseTest, APairTheDiskTakesForOneIsRefusedAndOneItKeepsApartIsCopied) {
    const std::vector<Pair> pairs = {
        {"Ꙁ", "ꙁ"}, {"Ꜣ", "ꜣ"}, {"\u212A", "k"},      {"\u2126", "ω"}, {"\u212B", "å"},
        {"ß", "ẞ"}, {"ς", "σ"}, {"README", "readme"}, {"Ä", "ä"},
    };
    const std::string probe = Folder("probe");
    const DiskRules rules = RulesOfFolder(probe);
    int row = 0;
    for (const bool folders : {false, true}) {
        for (const Pair& pair : pairs) {
            const std::string a = pair.a + ".txt";
            const std::string b = pair.b + ".txt";
            if (ForbiddenName(a, rules) || ForbiddenName(b, rules)) continue;
            SCOPED_TRACE(a + " and " + b + (folders ? " as folders" : " as files"));
            const std::optional<bool> one = OneNameOnTheDisk(probe, a, b);
            ASSERT_TRUE(one.has_value());
            const std::string source = local_.path("src" + std::to_string(row));
            const std::string destination = Folder("dst" + std::to_string(row++));
            local_.file(std::filesystem::path(source).filename().string() + "/" + a +
                            (folders ? "/inside.txt" : ""),
                        "first");
            local_.file(std::filesystem::path(source).filename().string() + "/" + b +
                            (folders ? "/inside.txt" : ""),
                        "second");
            try {
                CopyAll(source, destination);
                EXPECT_FALSE(*one) << "the disk takes them for one, yet the copy went through";
                EXPECT_EQ(DescribeTree(destination), DescribeTree(source));
            } catch (const Failure& failure) {
                // Where the keys are not exact (FAT), a pair the disk keeps apart may be refused.
                EXPECT_TRUE(*one || !GetParam().exact)
                    << "refused, yet the disk keeps them apart: " << failure.what();
                EXPECT_NE(std::string(failure.what()).find(a), std::string::npos) << failure.what();
                EXPECT_NE(std::string(failure.what()).find(b), std::string::npos) << failure.what();
                EXPECT_EQ(DescribeTree(destination), "") << "written before the refusal";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, LetterCaseTest, ::testing::ValuesIn(kFoldingDisks),
                         [](const ::testing::TestParamInfo<FoldingDisk>& row) {
                             return std::string(row.param.what);
                         });

// samba folds by a table of its own; the copy folds a share's names by Unicode's case folding,
// as FAT's, which joins more than samba may.
const FoldingDisk kFoldingShares[] = {
    {"Gvfs", testing::ShareMount("gvfs"), false},
    {"Smbnetfs", testing::ShareMount("smbnetfs"), false},
    {"Cifs", testing::ShareMount("cifs"), false},
};

INSTANTIATE_TEST_SUITE_P(Shares, LetterCaseTest, ::testing::ValuesIn(kFoldingShares),
                         [](const ::testing::TestParamInfo<FoldingDisk>& row) {
                             return std::string(row.param.what);
                         });

// ---- Up-case tables on new volumes ----------------------------------------------------------

struct FormatCase {
    const char* what;
    std::vector<std::string> format;  // the command, the image's path appended
    std::shared_ptr<const UpCaseTable> (*read)(int deviceFd);
    std::shared_ptr<const UpCaseTable> (*standard)();
    // Whether the volume keeps a checksum of its table (exFAT), so that a damaged one is not
    // taken.
    bool checksummed;
};

void PrintTo(const FormatCase& format, std::ostream* out) { *out << format.what; }

class NewVolumeTest : public ::testing::TestWithParam<FormatCase> {};

std::string Quoted(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) line += "'" + word + "' ";
    return line;
}

// The table read from a volume the tool just made is the one the program takes where it cannot
// read the device; an image whose table was damaged gives none.
TEST_P(NewVolumeTest, TheStandardTableIsTheOneTheToolWrites) {
    const FormatCase& c = GetParam();
    const TempTree tree;
    const std::string image = tree.path("volume.img");
    tree.file("volume.img", "");
    std::filesystem::resize_file(image, 16u << 20);
    // The formatting tools live in the system folders, which a user's PATH may lack.
    const std::string command = "PATH=\"$PATH:/usr/local/sbin:/usr/sbin:/sbin\" " +
                                Quoted(c.format) + "'" + image + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        GTEST_SKIP() << c.format.front() << " could not make a volume";
    }
    {
        const UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const auto table = c.read(fd.get());
        ASSERT_NE(table, nullptr) << "no up-case table read from the new volume";
        EXPECT_EQ(table, c.standard()) << "the volume's table differs from the standard one";
        EXPECT_EQ(table->Upper(u'a'), u'A');
    }
    // Damage the table: a's capital becomes B.
    std::string bytes = testing::ReadFile(image);
    // Both tools write the first units whole: ` (0x60) is its own capital, and A is a's.
    const std::size_t found = bytes.find(std::string("`\0A\0B\0C\0D\0E\0F\0G\0", 16));
    ASSERT_NE(found, std::string::npos);
    const std::size_t at = found + 2;
    bytes[at] = 'B';
    {
        const UniqueFd fd(::open(image.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(fd.get(), bytes.data() + at, 1, static_cast<off_t>(at)), 1);
    }
    const UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    const auto damaged = c.read(fd.get());
    if (c.checksummed) {
        EXPECT_EQ(damaged, nullptr) << "a table that does not match its checksum was taken";
    } else {
        ASSERT_NE(damaged, nullptr);
        EXPECT_NE(*damaged, *c.standard());
        EXPECT_EQ(damaged->Upper(u'a'), u'B');
        EXPECT_EQ(damaged->Upper(u'b'), u'B');
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, NewVolumeTest,
    ::testing::Values(
        FormatCase{"ExFat", {"mkfs.exfat"}, &ReadExFatUpCase, &ExFatStandardUpCase, true},
        FormatCase{
            "Ntfs", {"mkntfs", "-F", "-q", "-f"}, &ReadNtfsUpCase, &NtfsStandardUpCase, false}),
    [](const ::testing::TestParamInfo<FormatCase>& row) { return std::string(row.param.what); });

// ---- Short names ----------------------------------------------------------------------------

struct FatDisk {
    const char* what;
    DiskMount how;
};

void PrintTo(const FatDisk& disk, std::ostream* out) { *out << disk.how.Describe(); }

const FatDisk kFatDisks[] = {
    {"FuseFat", testing::DesktopMount(DiskFormat::Fat)},
    {"KernelFat", testing::KernelMount(DiskFormat::Fat)},
    {"KernelFatShortNamesLower",
     WithOption(testing::KernelMount(DiskFormat::Fat), "shortname=", "shortname=lower")},
    {"KernelFatShortNamesWinNt",
     WithOption(testing::KernelMount(DiskFormat::Fat), "shortname=", "shortname=winnt")},
};

class ShortNameTest : public MountedDisk, public ::testing::WithParamInterface<FatDisk> {
  protected:
    void SetUp() override {
        Mount(GetParam().how);
        if (!disk_) return;
        destination_ = Folder("dst");
    }

    // Whether the disk finds `shortName` in `folder` once `longName` is there.
    bool FindsAs(const std::string& longName, const std::string& shortName) {
        const std::string folder = Folder("probe" + std::to_string(probes_++));
        WriteFile(folder + "/" + longName, "");
        struct stat st {};
        return ::lstat((folder + "/" + shortName).c_str(), &st) == 0;
    }

    // DescribeTree(folder), in small letters where the disk shows short names so
    // (shortname=lower), which is how such a disk lists "ABCDEF~1.TXT".
    std::string Listed(const std::string& folder) const {
        const auto& options = GetParam().how.options;
        if (std::find(options.begin(), options.end(), "shortname=lower") == options.end()) {
            return DescribeTree(folder);
        }
        testing::TreeState lowered;
        for (auto& [relative, entry] : testing::ReadTree(folder)) {
            std::string name = relative;
            for (char& ch : name) {
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            }
            lowered[name] = std::move(entry);
        }
        return DescribeTree(lowered);
    }

    std::string destination_;
    int probes_ = 0;
};

// "IMPORT~1.TXT" copied where "Important document.txt" is would replace it (cp does, exit 0):
// refused before anything is written, naming both; a file and a folder alike. Every FAT driver
// is looked at so: the kernel's and fusefat 0.3 (Debian 13) find entries by short names,
// fusefat 2.x (Debian 12) does not, and the disk does not tell which driver serves it. Where
// the look-up finds nothing, the copy lies beside the user's entry.
TEST_P(ShortNameTest, ANameThatFindsAnotherEntryThereByItsShortNameIsRefused) {
    const bool finds = FindsAs("Important document.txt", "IMPORT~1.TXT");
    EXPECT_TRUE(RulesOfFolder(destination_).findsShortNames);
    struct Row {
        std::string there;
        std::string copied;
        bool folder;
    };
    for (const Row& row : {Row{"Important document.txt", "IMPORT~1.TXT", false},
                           Row{"Important papers", "import~1", true}}) {
        SCOPED_TRACE(row.copied);
        std::filesystem::remove_all(destination_);
        std::filesystem::remove_all(local_.path("src"));
        const std::string inside = row.folder ? "/letter.txt" : "";
        WriteFile(local_.path("src") + "/" + row.copied + inside, "from the hand-out");
        std::filesystem::create_directories(destination_ + "/" + row.there + inside);
        std::filesystem::remove(destination_ + "/" + row.there + inside);
        WriteFile(destination_ + "/" + row.there + inside, "the user's own");
        const std::string before = DescribeTree(destination_);
        try {
            CopyAll(local_.path("src"), destination_);
            EXPECT_FALSE(finds) << "copied over the user's " << row.there;
            EXPECT_EQ(testing::ReadFile(destination_ + "/" + row.copied + inside),
                      "from the hand-out");
        } catch (const Failure& failure) {
            EXPECT_TRUE(finds) << failure.what();
            EXPECT_NE(std::string(failure.what()).find(row.copied), std::string::npos)
                << failure.what();
            EXPECT_NE(std::string(failure.what()).find(row.there), std::string::npos)
                << failure.what();
            EXPECT_EQ(DescribeTree(destination_), before) << "written before the refusal";
        }
        EXPECT_EQ(testing::ReadFile(destination_ + "/" + row.there + inside), "the user's own");
    }
}

// "abcdefghij.txt" and "ABCDEF~1.TXT" in one folder: made there, one would be found as the
// other, so one is lost on the first run or the next. Refused before writing, naming both, on
// every FAT driver: fusefat 2.x would make both, and the stick then holds two entries a
// Windows machine or the kernel's driver finds as one.
TEST_P(ShortNameTest, ALongNameAndTheShortNameItWouldGetInOneFolderAreRefused) {
    for (const Pair& pair : {Pair{"abcdefghij.txt", "ABCDEF~1.TXT"}, Pair{"a b.txt", "ab~1.txt"},
                             Pair{"Important document.txt", "IMPORT~2.TXT"}}) {
        SCOPED_TRACE(pair.b);
        std::filesystem::remove_all(destination_);
        std::filesystem::create_directory(destination_);
        std::filesystem::remove_all(local_.path("src"));
        WriteFile(local_.path("src/" + pair.a), "long");
        WriteFile(local_.path("src/" + pair.b), "short");
        for (int run = 0; run < 2; ++run) {
            try {
                CopyAll(local_.path("src"), destination_);
                ADD_FAILURE() << "copied both";
            } catch (const Failure& failure) {
                EXPECT_NE(std::string(failure.what()).find(pair.a), std::string::npos)
                    << failure.what();
                EXPECT_NE(std::string(failure.what()).find(pair.b), std::string::npos)
                    << failure.what();
                EXPECT_EQ(DescribeTree(destination_), "") << "written before the refusal";
            }
        }
    }
}

// Names of the short form that meet nothing are copied like any other, and again by a second
// run.
TEST_P(ShortNameTest, AShortFormNameThatMeetsNothingIsCopied) {
    WriteFile(destination_ + "/notes.txt", "the user's own");
    for (const std::string name : {"ABCDEF~1.TXT", "abcdefgh.txt", "IMPORT~1.TXT", "other.txt",
                                   "README~1", "abcdefghij.doc", "XY12AB~3.TXT"}) {
        WriteFile(local_.path("src/" + name), name);
    }
    for (int run = 0; run < 2; ++run) {
        ASSERT_NO_THROW(CopyAll(local_.path("src"), destination_));
        std::filesystem::remove(destination_ + "/notes.txt");
        EXPECT_EQ(Listed(destination_), Listed(local_.path("src")));
        WriteFile(destination_ + "/notes.txt", "the user's own");
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, ShortNameTest, ::testing::ValuesIn(kFatDisks),
                         [](const ::testing::TestParamInfo<FatDisk>& row) {
                             return std::string(row.param.what);
                         });

}  // namespace
}  // namespace haldrin::engine
