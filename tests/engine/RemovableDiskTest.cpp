#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "Entries.h"
#include "NameRules.h"
#include "Planner.h"
#include "RemovableDisk.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "TemporaryName.h"
#include "TreeState.h"
#include "Utf8.h"
#include "WorkerQueue.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/UniqueFd.h"
#include "haldrin/engine/CopyEngine.h"

// Copies onto real exFAT, NTFS and FAT disk images mounted through FUSE or with the kernel's own
// drivers, as a desktop mounts a stick, and onto Windows shares served by samba. Each test skips
// where this machine cannot mount one: the kernel's drivers are tested in the virtual machines
// of scripts/vm (scripts/vm/stage.sh runs every test whose full name starts with "Disk" there,
// as an unprivileged user), the shares in scripts/shares/stage.sh (the tests whose full name
// starts with "Share", on shares it mounted through gvfs and smbnetfs) and, through the kernel's
// CIFS, in the virtual machines.
namespace haldrin::engine {
namespace {

// Whether the file `relative` is a temporary of a run or lies in a run's folder of temporaries.
bool IsTemporaryPath(const std::string& relative) {
    for (const auto& part : std::filesystem::path(relative)) {
        const std::string name = part.string();
        if (name.starts_with(".haldrin-") || testing::ShortTemporaryName(name)) return true;
    }
    return false;
}

using testing::DescribeTree;
using testing::DiskFormat;
using testing::DiskMount;
using testing::RemovableDisk;
using testing::TempTree;
using testing::Utf8;

struct DiskCase {
    const char* what;
    DiskMount how;
    // What RulesOf must tell, and so what a copy onto it must do.
    std::string family;
    bool folds;
    bool windowsNames;
    bool asciiOnly;
    // False where the driver stores every name in small letters (lowntfs-3g with ignore_case).
    bool keepsLetterCase = true;
    // True where a name of capitals that fits 8.3 is shown in small letters (vfat with
    // shortname=lower).
    bool lowersShortNames = false;
    // True where writing a name the disk refuses breaks the mount for a while (smbnetfs: after
    // "a:b" every call fails with EIO for about two seconds). A copy never writes such a name.
    bool refusedNameBreaksIt = false;
};

// How a refusal names the disk of the row: "this exFAT disk", "this SMB share".
std::string ThisDiskOf(const DiskCase& disk) {
    return disk.family == "SMB" ? "this SMB share" : "this " + disk.family + " disk";
}

void PrintTo(const DiskCase& disk, std::ostream* out) { *out << disk.how.Describe(); }

// Whether the disk's driver walks a folder's entries to find a name: exFAT's, and the kernel's
// vfat (fusefat is not taken for one).
bool WalksFolders(const DiskCase& disk) {
    return disk.family == "exFAT" || (disk.family == "FAT" && disk.how.InKernel());
}

// The desktop's kernel vfat mount with another shortname= mode.
DiskMount KernelFatWithShortNames(const std::string& mode) {
    DiskMount how = testing::KernelMount(DiskFormat::Fat);
    for (std::string& option : how.options) {
        if (option.starts_with("shortname=")) option = "shortname=" + mode;
    }
    return how;
}

DiskMount Ntfs3IgnoringCase() {
    DiskMount how = testing::KernelMount(DiskFormat::Ntfs);
    how.options.emplace_back("nocase");
    return how;
}

const DiskCase kDisks[] = {
    {"ExFat", testing::DesktopMount(DiskFormat::ExFat), "exFAT", true, true, false},
    {"NtfsAsTheDesktopMountsIt", testing::DesktopMount(DiskFormat::Ntfs), "NTFS", false, true,
     false},
    {"NtfsIgnoringCase",
     {DiskFormat::Ntfs, "lowntfs-3g", {"ignore_case", "windows_names"}},
     "NTFS",
     true,
     true,
     false,
     false},
    {"NtfsWithPosixNames", {DiskFormat::Ntfs, "ntfs-3g", {}}, "NTFS", false, false, false},
    {"Fat", testing::DesktopMount(DiskFormat::Fat), "FAT", true, true, true},
    // The kernel's own drivers, as the desktop mounts them for the user.
    {"KernelVfat", testing::KernelMount(DiskFormat::Fat), "FAT", true, true, false},
    {"KernelVfatShortNamesLower", KernelFatWithShortNames("lower"), "FAT", true, true, false, true,
     true},
    {"KernelVfatShortNamesWinnt", KernelFatWithShortNames("winnt"), "FAT", true, true, false},
    {"KernelExFat", testing::KernelMount(DiskFormat::ExFat), "exFAT", true, true, false},
    {"Ntfs3", testing::KernelMount(DiskFormat::Ntfs), "NTFS", false, true, false},
    {"Ntfs3IgnoringCase", Ntfs3IgnoringCase(), "NTFS", true, true, false},
};

// Shares served by samba with its defaults (case-insensitive), reached as a desktop reaches them.
const DiskCase kShares[] = {
    {"Gvfs", testing::ShareMount("gvfs"), "SMB", true, true, false},
    {"Smbnetfs", testing::ShareMount("smbnetfs"), "SMB", true, true, false, true, false, true},
    {"Cifs", testing::ShareMount("cifs"), "SMB", true, true, false},
};

const NameFilter kEverything = [](std::string_view) { return true; };

// A copy run: the folders, then the files.
void CopyAll(const std::string& source, const std::string& destination,
             const CopyOptions& options = {}) {
    CopyEntries(CopyKind::Folders, source, kEverything, destination, true, options);
    CopyEntries(CopyKind::Files, source, kEverything, destination, true, options);
}

// Folders of four files or more get a folder of temporaries where the disk walks its folders.
const CopyOptions kTemporaryFolderFromFour{.filesForTemporaryFolder = 4};

bool IsAscii(const std::string& text) {
    for (const char c : text) {
        if ((c & 0x80) != 0) return false;
    }
    return true;
}

// DescribeTree(folder) as a disk that stores every name in small letters holds the tree.
std::string DescribeWithNamesInSmallLetters(const std::string& folder) {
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

class RemovableDiskTest : public ::testing::TestWithParam<DiskCase> {
  protected:
    void SetUp() override {
        std::string whyNot;
        disk_ = RemovableDisk::Mount(GetParam().how, whyNot);
        if (!disk_) GTEST_SKIP() << GetParam().how.Describe() << ": " << whyNot;
        ASSERT_EQ(::mkdir(disk_->path("dst").c_str(), 0755), 0) << std::strerror(errno);
    }

    std::string Source(const std::string& relative = "") const {
        return local_.path(relative.empty() ? "src" : "src/" + relative);
    }
    std::string Destination() const { return disk_->path("dst"); }

    // The failure of a copy from the local source into the disk's destination folder, which
    // must have been refused before anything was written.
    std::string RefusedCopy(CopyKind kind) {
        try {
            CopyEntries(kind, Source(), kEverything, Destination(), true);
        } catch (const Failure& failure) {
            EXPECT_EQ(DescribeTree(Destination()), "") << "written before the refusal";
            return failure.what();
        }
        ADD_FAILURE() << "the copy onto " << GetParam().how.Describe() << " was not refused";
        return "";
    }

    TempTree local_;
    std::unique_ptr<RemovableDisk> disk_;
};

TEST_P(RemovableDiskTest, RulesOfTellsTheDisk) {
    const DiskCase& c = GetParam();
    ASSERT_EQ(::mkdir(disk_->path("dst/Sub").c_str(), 0755), 0);
    for (const std::string& folder : {disk_->root(), disk_->path("dst/Sub")}) {
        const DiskRules rules = RulesOfFolder(folder);
        EXPECT_EQ(FamilyName(rules), c.family) << folder;
        EXPECT_EQ(rules.foldsNames, c.folds) << folder;
        EXPECT_EQ(rules.windowsNames, c.windowsNames) << folder;
        EXPECT_EQ(rules.asciiNamesOnly, c.asciiOnly) << folder;
        EXPECT_TRUE(rules.unicodeNames) << folder;
        // exFAT's drivers, the kernel's and mount.exfat-fuse, and the kernel's vfat go through a
        // folder's entries one by one to find a name.
        EXPECT_EQ(rules.walksFolders, WalksFolders(c)) << folder;
    }
}

// A desktop user may not read the device: the disk's kind then comes from udev's record or from
// the FUSE driver's command line, not from its boot sector.
TEST_P(RemovableDiskTest, RulesOfTellsTheDiskAlsoToAUserWhoCannotReadTheDevice) {
    const DiskCase& c = GetParam();
    const auto answerOf = [](const DiskRules& rules) {
        return FamilyName(rules) + (rules.foldsNames ? " folds" : " keeps case") +
               (rules.windowsNames ? ", Windows names" : ", any names");
    };
    const std::string expected = c.family + (c.folds ? " folds" : " keeps case") +
                                 (c.windowsNames ? ", Windows names" : ", any names");
    if (::geteuid() != 0) {
        // Already such a user, as in the test machines: the disk was mounted for it by root.
        EXPECT_EQ(answerOf(RulesOfFolder(Destination())), expected);
        return;
    }
    if (c.how.driver == "fusefat") {
        GTEST_SKIP() << "fusefat mounts without allow_other: only root sees the disk";
    }
    if (c.how.format == DiskFormat::Share) {
        // No device lies behind a share, and only the user who mounted it sees it (gvfs and
        // smbnetfs mount without allow_other): its kind comes from the mount alone.
        EXPECT_EQ(answerOf(RulesOfFolder(Destination())), expected);
        return;
    }
    int results[2];
    ASSERT_EQ(::pipe(results), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(results[0]);
        std::string answer = "cannot become nobody";
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            answer = answerOf(RulesOfFolder(Destination()));
        }
        const ssize_t written = ::write(results[1], answer.data(), answer.size());
        ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    ::close(results[1]);
    std::string answer;
    char buffer[256];
    for (ssize_t got; (got = ::read(results[0], buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(results[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(answer, expected);
}

TEST_P(RemovableDiskTest, LookingUpAnotherLetterCaseTellsWhetherTheDiskFolds) {
    const DiskCase& c = GetParam();
    ASSERT_EQ(::mkdir(disk_->path("dst/Folder").c_str(), 0755), 0);
    const std::string empty = disk_->path("dst/Folder");
    const UniqueFd fd(::open(empty.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // With no entry of its own, its parent's are asked: "Folder" is looked up as "folder".
    EXPECT_EQ(FoldsByLookingUp(fd.get(), empty), std::optional<bool>(c.folds));
    ASSERT_EQ(::close(::open((empty + "/entry").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    EXPECT_EQ(FoldsByLookingUp(fd.get(), empty), std::optional<bool>(c.folds));
}

// Asks the disk itself, name by name: a name it refuses must be one ForbiddenName refuses (else
// a copy would stop half-way), and two names it takes for one must share a key (else one file
// would silently replace the other) unless ForbiddenName refuses one of them, so that a copy
// never writes it (fusefat 0.3 takes "ı.txt" and "é.txt" but finds them as "I.txt" and "e.txt").
TEST_P(RemovableDiskTest, TheDiskAgreesWithNameKeyAndForbiddenName) {
    struct Pair {
        std::string a;
        std::string b;
    };
    const std::vector<Pair> pairs = {
        {"README.TXT", "readme.txt"},
        {"Ä.txt", "ä.txt"},
        {"ＡＢ.txt", "ａｂ.txt"},
        {"Σ.txt", "σ.txt"},
        {"Ж.txt", "ж.txt"},
        {"Ա.txt", "ա.txt"},
        {"Ǆ.txt", "ǆ.txt"},
        {"Ÿ.txt", "ÿ.txt"},
        {"Ấ.txt", "ấ.txt"},
        {"\xc3\xa9.txt", "e\xcc\x81.txt"},
        {"ı.txt", "I.txt"},
        {"é.txt", "e.txt"},
        {"ß.txt", "ẞ.txt"},
        {"日本語のファイル.txt", "日本語のファイル.TXT"},
        {"a:b", "A:B"},
        {"dot.", "DOT."},
        {"aux.h", "AUX.H"},
        {"bad\xff", "BAD\xff"},
        {"tab\tname", "TAB\tNAME"},
        {std::string(255, 'a'), std::string(255, 'A')},
        {std::string(256, 'a'), std::string(256, 'A')},
    };
    const DiskRules rules = RulesOfFolder(Destination());
    for (const Pair& pair : pairs) {
        if (GetParam().refusedNameBreaksIt && ForbiddenName(pair.a, rules)) continue;
        const std::string a = Destination() + "/" + pair.a;
        const int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            EXPECT_NE(ForbiddenName(pair.a, rules), std::nullopt)
                << "the disk refuses \"" << pair.a << "\" (" << std::strerror(errno) << ")";
            continue;
        }
        ::close(fd);
        struct stat st {};
        const bool oneName = ::lstat((Destination() + "/" + pair.b).c_str(), &st) == 0;
        const bool oneRefused = ForbiddenName(pair.a, rules) || ForbiddenName(pair.b, rules);
        if (oneName && !oneRefused) {
            EXPECT_EQ(NameKey(pair.a, rules), NameKey(pair.b, rules))
                << "the disk takes \"" << pair.a << "\" and \"" << pair.b << "\" for one name";
        }
        EXPECT_EQ(::unlink(a.c_str()), 0) << pair.a;
    }
}

TEST_P(RemovableDiskTest, NamesTheDiskTakesForOneAreRefusedBeforeWriting) {
    const DiskCase& c = GetParam();
    const std::vector<std::vector<std::string>> twinSets = {
        {"README.TXT", "ReadMe.txt", "readme.txt"},
        {"Ä.txt", "ä.txt"},
        {"ДОКУМЕНТ.txt", "документ.txt"},
    };
    for (const std::vector<std::string>& twins : twinSets) {
        SCOPED_TRACE(twins.front());
        std::filesystem::remove_all(Source());
        local_.file("src/other.txt", "other");
        for (const std::string& name : twins) local_.file("src/" + name, "contents of " + name);

        if (c.asciiOnly && !IsAscii(twins.front())) {
            const std::string message = RefusedCopy(CopyKind::Files);
            EXPECT_NE(message.find("other than ASCII"), std::string::npos) << message;
        } else if (c.folds) {
            const std::string message = RefusedCopy(CopyKind::Files);
            EXPECT_NE(message.find(Source(twins[0])), std::string::npos) << message;
            EXPECT_NE(message.find(Source(twins[1])), std::string::npos) << message;
            EXPECT_NE(message.find(ThisDiskOf(c) + " takes them for one name"), std::string::npos)
                << message;
        } else {
            CopyEntries(CopyKind::Files, Source(), kEverything, Destination(), true);
            EXPECT_EQ(DescribeTree(Destination()), DescribeTree(Source()));
            std::filesystem::remove_all(Destination());
            std::filesystem::create_directory(Destination());
        }
    }
}

// Into a new, empty folder whose parent holds no name with a letter either: no entry there tells
// that the disk folds, so the disk's kind must.
TEST_P(RemovableDiskTest, FoldersTheDiskTakesForOneAreRefusedAndNothingIsMade) {
    const DiskCase& c = GetParam();
    local_.file("src/Docs/same.txt", "upper");
    local_.file("src/docs/same.txt", "lower");
    const std::string destination = disk_->path("dst/2027/01");
    ASSERT_EQ(::mkdir(disk_->path("dst/2027").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0) << std::strerror(errno);
    if (!c.folds) {
        CopyEntries(CopyKind::Folders, Source(), kEverything, destination, true);
        EXPECT_EQ(DescribeTree(destination), DescribeTree(Source()));
        return;
    }
    try {
        CopyEntries(CopyKind::Folders, Source(), kEverything, destination, true);
        ADD_FAILURE() << "the copy onto " << c.how.Describe() << " was not refused";
    } catch (const Failure& failure) {
        const std::string message = failure.what();
        EXPECT_NE(message.find(Source("Docs") + " and " + Source("docs")), std::string::npos)
            << message;
    }
    EXPECT_EQ(DescribeTree(destination), "") << "written before the refusal";
}

// APP/SRC/SUB on the disk, the destination given as APP/src/SUB or APP/src: on a disk that
// folds names that is inside the folder being copied, or the source itself.
TEST_P(RemovableDiskTest, ADestinationSpelledInOtherLetterCaseIsRefused) {
    const DiskCase& c = GetParam();
    ASSERT_EQ(::mkdir(disk_->path("APP").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(disk_->path("APP/SRC").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(disk_->path("APP/SRC/SUB").c_str(), 0755), 0);
    {
        const int fd = ::open(disk_->path("APP/SRC/a.txt").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "a", 1), 1);
        ::close(fd);
    }
    const std::string before = DescribeTree(disk_->path("APP"));
    struct Attempt {
        CopyKind kind;
        std::string source;
        std::string destination;
        std::string why;
    };
    const Attempt attempts[] = {
        {CopyKind::Folders, disk_->path("APP"), disk_->path("APP/src/SUB"),
         "lies inside the folder being copied"},
        {CopyKind::Folders, disk_->path("APP"), disk_->path("app/Src"),
         "lies inside the folder being copied"},
        {CopyKind::Files, disk_->path("APP/SRC"), disk_->path("APP/src"), "is the source folder"},
    };
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.destination);
        try {
            CopyEntries(attempt.kind, attempt.source, kEverything, attempt.destination, true);
            ADD_FAILURE() << "the copy was made";
        } catch (const Failure& failure) {
            const std::string message = failure.what();
            // Where the disk tells letter case apart, no such destination exists.
            const std::string expected = c.folds ? attempt.why : "No such file or directory";
            EXPECT_NE(message.find(expected), std::string::npos) << message;
        }
        EXPECT_EQ(DescribeTree(disk_->path("APP")), before);
    }
}

TEST_P(RemovableDiskTest, NamesTheDiskCannotHoldAreRefusedBeforeWriting) {
    const DiskCase& c = GetParam();
    for (const std::string name : {"a:b.txt", "notes.", "aux.h", "why?"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(Source());
        local_.file("src/ok.txt", "ok");
        local_.file("src/" + name, "bad");
        // Only NTFS itself and a share refuse the names Windows keeps for devices.
        if (!c.windowsNames || (name == "aux.h" && c.family != "NTFS" && c.family != "SMB")) {
            CopyEntries(CopyKind::Files, Source(), kEverything, Destination(), true);
            EXPECT_EQ(DescribeTree(Destination()), DescribeTree(Source()));
            std::filesystem::remove_all(Destination());
            std::filesystem::create_directory(Destination());
            continue;
        }
        const std::string message = RefusedCopy(CopyKind::Files);
        EXPECT_NE(message.find(Source(name)), std::string::npos) << message;
        EXPECT_NE(message.find(ThisDiskOf(c) + " cannot hold"), std::string::npos) << message;
    }
}

// NTFS holds symbolic links; FAT, exFAT and a share refuse them (EPERM, ENOSYS, EOPNOTSUPP):
// a tree with one is refused before anything is written.
TEST_P(RemovableDiskTest, ALinkIsRefusedBeforeWritingWhereTheDiskHoldsNone) {
    const DiskCase& c = GetParam();
    local_.file("src/a.txt", "a");
    local_.file("src/sub/b.txt", "b");
    ASSERT_EQ(::symlink("b.txt", Source("sub/link").c_str()), 0);
    const bool holdsLinks = c.family == "NTFS";
    EXPECT_EQ(RulesOfFolder(Destination()).holdsLinks, holdsLinks);
    if (holdsLinks) {
        CopyAll(Source(), Destination());
        EXPECT_EQ(DescribeTree(Destination()), DescribeTree(Source()));
        return;
    }
    try {
        CopyAll(Source(), Destination());
        ADD_FAILURE() << "the copy onto " << c.how.Describe() << " was not refused";
    } catch (const Failure& failure) {
        const std::string message = failure.what();
        EXPECT_NE(message.find(Source("sub/link")), std::string::npos) << message;
        EXPECT_NE(message.find(ThisDiskOf(c) + " cannot hold symbolic links"), std::string::npos)
            << message;
    }
    EXPECT_EQ(DescribeTree(Destination()), "") << "written before the refusal";
}

TEST_P(RemovableDiskTest, AJapaneseTreeCopiesExactlyWhereTheDiskCanHoldIt) {
    const DiskCase& c = GetParam();
    local_.file("src/説明書.txt", "はじめにお読みください");
    local_.file("src/資料/第1章/本文.txt", std::string(5000, 'x'));
    local_.file("src/資料/表紙.png", std::string("\x89PNG\r\n\x1a\n", 8));
    local_.folder("src/空のフォルダ");
    local_.file("src/ReadMe.txt", "readme");
    if (c.asciiOnly) {
        const std::string message = RefusedCopy(CopyKind::Folders);
        EXPECT_NE(message.find("other than ASCII"), std::string::npos) << message;
        return;
    }
    CopyAll(Source(), Destination());
    EXPECT_EQ(DescribeTree(Destination()), c.keepsLetterCase
                                               ? DescribeTree(Source())
                                               : DescribeWithNamesInSmallLetters(Source()));
}

TEST_P(RemovableDiskTest, APlainTreeCopiesExactly) {
    const DiskCase& c = GetParam();
    // Bytes past ASCII only, so that the tree's description keeps one line per entry.
    std::string program(200000, '\0');
    for (std::size_t i = 0; i < program.size(); ++i) {
        program[i] = static_cast<char>(0x80 + i * 7 % 0x80);
    }
    local_.file("src/Setup.exe", program);
    local_.file("src/docs/Manual.txt", "read me first");
    local_.file("src/docs/img/logo.png", "\x89PNG");
    local_.folder("src/empty");
    CopyAll(Source(), Destination());
    const std::string copied = DescribeTree(Destination());
    const std::string source =
        c.keepsLetterCase ? DescribeTree(Source()) : DescribeWithNamesInSmallLetters(Source());
    EXPECT_TRUE(copied == source) << "copied:\n" << copied.substr(0, 300);
}

// A disk written through a FUSE daemon: the plan says so, and the run then takes no more workers
// into one folder than the daemon serves well (kMostDaemonWorkersPerFolder). The kernel's own
// drivers take as many as a local disk, and vfat mounted with `flush`, which waits in every
// close, many more (DiskClosingWaitsTest). A count asked for is taken as asked.
TEST_P(RemovableDiskTest, ACopyRunOntoTheDiskTakesFewWorkers) {
    const DiskMount& how = GetParam().how;
    const bool daemon = !how.InKernel();
    const bool waits = how.driver == "vfat" && std::find(how.options.begin(), how.options.end(),
                                                         "flush") != how.options.end();
    for (int i = 0; i < 40; ++i) local_.file("src/f" + std::to_string(i) + ".txt", "x");
    const Plan plan = MakePlan(CopyKind::Files, Source(), kEverything, Destination(), true);
    ASSERT_EQ(plan.disks.size(), 1U);
    EXPECT_EQ(plan.disks[0]->throughDaemon, daemon);
    const std::size_t files = plan.files.size();
    EXPECT_EQ(WorkersFor(plan, 0),
              daemon  ? std::min(WorkerCount(0, files), kMostDaemonWorkersPerFolder)
              : waits ? WorkerCount(kMostWorkersWhereClosingWaits, files)
                      : WorkerCount(0, files));
    EXPECT_EQ(WorkersFor(plan, 6), 6U);

    const Plan local = MakePlan(CopyKind::Files, Source(), kEverything, local_.path(), true);
    EXPECT_FALSE(local.disks[0]->throughDaemon) << "the machine's own disk";
    EXPECT_EQ(WorkersFor(local, 0), WorkerCount(0, local.files.size()));
}

// Where the disk walks its folders, a folder of many files gets its temporaries made in a folder
// of the run's own, renamed as the run goes on; new files and replaced ones arrive exactly, the
// folders keep the source's times, and nothing of the run is left. Elsewhere none is made.
TEST_P(RemovableDiskTest, AFolderOfManyFilesArrivesThroughAFolderOfTemporaries) {
    const DiskCase& c = GetParam();
    if (c.how.driver == "fusefat") {
        GTEST_SKIP() << "fusefat 2.x leaves a stray entry, named like the start of a temporary's "
                        "name, in a folder of a hundred files or more where long names are renamed";
    }
    for (int i = 0; i < 150; ++i) local_.file("src/many/f" + std::to_string(i) + ".txt", "one");
    local_.file("src/few/a.txt", "a");
    local_.file("src/top.txt", "at the top");
    const timespec past[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    for (const char* round : {"new files", "replaced files"}) {
        SCOPED_TRACE(round);
        ASSERT_EQ(::utimensat(AT_FDCWD, Source("many").c_str(), past, 0), 0);
        ScriptedCalls calls;
        std::atomic<int> folders{0};
        calls.mkdirat = [&](int dirFd, const char* name, mode_t mode) {
            if (IsTemporaryName(name)) ++folders;
            return ::mkdirat(dirFd, name, mode);
        };
        CopyAll(Source(), Destination(), kTemporaryFolderFromFour);
        EXPECT_EQ(folders, WalksFolders(c) ? 1 : 0);
        const std::string copied = DescribeTree(Destination());
        EXPECT_TRUE(copied == DescribeTree(Source())) << copied.substr(0, 300);
        EXPECT_EQ(testing::LeftoverTemps(Destination()), std::vector<std::string>{});
        struct stat many {};
        ASSERT_EQ(::stat((Destination() + "/many").c_str(), &many), 0);
        EXPECT_EQ(many.st_mtim.tv_sec, past[1].tv_sec) << "the folder's time";
        for (int i = 0; i < 150; ++i) {
            local_.file("src/many/f" + std::to_string(i) + ".txt", "the second, longer");
        }
    }
}

TEST_P(RemovableDiskTest, SpelledOnDiskGivesThePathAsTheFoldersListIt) {
    const DiskCase& c = GetParam();
    ASSERT_EQ(::mkdir(disk_->path("APP").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(disk_->path("APP/SRC").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(disk_->path("APP/SRC/SUB").c_str(), 0755), 0);
    const bool small = !c.keepsLetterCase || c.lowersShortNames;
    const std::string listed = disk_->path(small ? "app/src/sub" : "APP/SRC/SUB");
    EXPECT_EQ(SpelledOnDisk(listed), listed);
    const std::string otherCase = disk_->path("app/Src/sUB");
    EXPECT_EQ(SpelledOnDisk(otherCase), c.folds ? listed : otherCase);
}

// The up-case table that mkfs.exfat wrote on the image, as (letter, its capital) pairs: two names
// are one on the disk where their letters have one capital.
std::vector<std::pair<char16_t, char16_t>> ExFatUpCaseTable(const std::string& image) {
    const std::string bytes = testing::ReadFile(image);
    const auto u8 = [&](std::size_t at) { return static_cast<unsigned char>(bytes.at(at)); };
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(u8(at) | u8(at + 1) << 8);
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (bytes.compare(3, 8, "EXFAT   ") != 0) return {};
    const std::size_t sector = std::size_t{1} << u8(108);
    const std::size_t cluster = sector << u8(109);
    const std::size_t heap = u32(88) * sector;
    const auto clusterAt = [&](std::size_t number) { return heap + (number - 2) * cluster; };
    std::vector<std::pair<char16_t, char16_t>> table;
    const std::size_t root = clusterAt(u32(96));
    for (std::size_t entry = root; entry < root + cluster; entry += 32) {
        if (u8(entry) != 0x82) continue;
        const std::size_t start = clusterAt(u32(entry + 20));
        const std::size_t end = start + u32(entry + 24);
        // Compressed: 0xFFFF and a count stand for that many letters that are their own capital.
        unsigned letter = 0;
        for (std::size_t at = start; at + 1 < end && letter < 0x10000; at += 2, ++letter) {
            if (u16(at) == 0xFFFF && at + 3 < end) {
                at += 2;
                letter += u16(at) - 1;
                continue;
            }
            if (u16(at) != letter) {
                table.emplace_back(static_cast<char16_t>(letter), static_cast<char16_t>(u16(at)));
            }
        }
    }
    return table;
}

// Every pair of letters the disk's own up-case table makes one must share a key, or a copy
// would let one file replace the other.
TEST(DiskExFatUpCaseTableTest, EveryPairTheDiskTakesForOneHasOneKey) {
    std::string whyNot;
    const auto disk = RemovableDisk::Mount(testing::DesktopMount(DiskFormat::ExFat), whyNot);
    if (!disk) GTEST_SKIP() << whyNot;
    const DiskRules rules = RulesOfFolder(disk->root());
    const auto table = ExFatUpCaseTable(disk->image());
    ASSERT_GT(table.size(), 800u) << "the up-case table was not found on the image";
    std::size_t missed = 0;
    for (const auto& [letter, capital] : table) {
        if (letter >= 0xD800 && letter < 0xE000) continue;  // halves of surrogate pairs
        if (NameKey(Utf8(letter), rules) != NameKey(Utf8(capital), rules)) {
            ADD_FAILURE() << "U+" << std::hex << unsigned{letter} << " and U+" << unsigned{capital}
                          << " are one name on exFAT";
            if (++missed == 10) break;
        }
    }
}

// cp --preserve=mode fails here on exFAT ("Operation not supported") for every file that has an
// ACL; the copy goes on without the ACLs, which none of these disks can hold. (That the bits then
// grant no more than the source did is shown where a disk keeps modes but refuses ACLs.)
TEST_P(RemovableDiskTest, FilesAndFoldersWithAclsArriveWithoutWideningAccess) {
    local_.file("src/private.txt", "for the owner and one more user");
    local_.file("src/shared/inside.txt", "made under a default ACL");
    ASSERT_EQ(::chmod(Source("private.txt").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(Source("shared/inside.txt").c_str(), 0640), 0);
    const std::string grant = "setfacl -m u:nobody:rw '" + Source("private.txt") + "' && " +
                              "setfacl -d -m u:nobody:rwx '" + Source("shared") + "'";
    if (std::system(grant.c_str()) != 0) GTEST_SKIP() << "setfacl cannot set ACLs here";

    CopyAll(Source(), Destination());

    EXPECT_EQ(testing::ReadFile(Destination() + "/private.txt"), "for the owner and one more user");
    EXPECT_EQ(testing::ReadFile(Destination() + "/shared/inside.txt"), "made under a default ACL");
}

// A copy killed at a moment of its own onto a stick leaves no temporary that the next run keeps,
// and every file it left is whole (cp leaves the file it was writing torn).
TEST_P(RemovableDiskTest, AKilledRunLeavesNoTornFileAndTheNextRunLeavesNoTemporary) {
    const std::string chunk(48 * 1024, 'x');
    for (int i = 0; i < 24; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        local_.file((i % 3 == 0 ? "src/" : "src/sub" + std::to_string(i % 3) + "/") + name,
                    name + chunk + std::to_string(i));
    }
    const std::string source = DescribeTree(Source());
    for (const long killAt : {8L, 30L, 90L}) {
        SCOPED_TRACE("killed at call " + std::to_string(killAt));
        const std::string destination = disk_->path("dst/k" + std::to_string(killAt));
        ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0) << std::strerror(errno);
        const testing::ChildOutcome outcome = testing::RunInChild({.mayBeKilled = true}, [&] {
            ScriptedCalls calls;
            calls.beforeEach = [&calls, killAt] {
                if (calls.calls.load() >= killAt) ::kill(::getpid(), SIGKILL);
            };
            CopyAll(Source(), destination, kTemporaryFolderFromFour);
        });
        ASSERT_FALSE(outcome.threw) << outcome.message;
        ASSERT_EQ(outcome.signal, SIGKILL) << "the run ended before it was to be killed";
        for (const auto& [relative, entry] : testing::ReadTree(destination)) {
            if (entry.type != 'f' || IsTemporaryPath(relative)) continue;
            EXPECT_EQ(entry.data, testing::ReadFile(Source(relative))) << relative << " is torn";
        }

        CopyAll(Source(), destination, kTemporaryFolderFromFour);
        EXPECT_EQ(DescribeTree(destination), source);
        EXPECT_EQ(testing::LeftoverTemps(destination), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, RemovableDiskTest, ::testing::ValuesIn(kDisks),
                         [](const ::testing::TestParamInfo<DiskCase>& row) {
                             return std::string(row.param.what);
                         });
INSTANTIATE_TEST_SUITE_P(Shares, RemovableDiskTest, ::testing::ValuesIn(kShares),
                         [](const ::testing::TestParamInfo<DiskCase>& row) {
                             return std::string(row.param.what);
                         });

}  // namespace
}  // namespace haldrin::engine
