// What a copy run puts on its devices, and in which order, so that a power cut leaves nothing the
// next run cannot settle: every temporary is in the journal on the journal's device before it is
// made, a rename into place is in it after the file's data is on its disk and before the rename
// is made, a rename cut half-way (the old name given up, the temporary not yet renamed) is
// finished by the next run, and where the disk frees a replaced file at its last close, the old
// file stays open until a flush of the disk covers the rename.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CopyEngineSafetyTest.h"
#include "DiskRules.h"
#include "Entries.h"
#include "FolderRoom.h"
#include "NameRules.h"
#include "ScriptedCalls.h"
#include "StateFolder.h"
#include "TempTree.h"
#include "TemporaryName.h"
#include "TreeState.h"
#include "haldrin/base/UniqueFd.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

// Every destination taken for a disk of `family` while the object lives; with `walksFolders`,
// one where a folder of many files gets a folder of temporaries.
class DiskTakenFor {
  public:
    DiskTakenFor(DiskFamily family, bool walksFolders) : saved_(NameRulesInForce()) {
        family_ = family;
        walks_ = walksFolders;
        NameRulesInForce().rulesOf = [](int, const std::string&) {
            DiskRules rules;
            rules.family = family_;
            rules.walksFolders = walks_;
            return rules;
        };
    }
    ~DiskTakenFor() { NameRulesInForce() = saved_; }
    DiskTakenFor(const DiskTakenFor&) = delete;
    DiskTakenFor& operator=(const DiskTakenFor&) = delete;

  private:
    static inline DiskFamily family_ = DiskFamily::Posix;
    static inline bool walks_ = false;
    NameRules saved_;
};

// An NTFS disk of the kernel's driver: flushed as a whole, its replaced files freed at their
// last close.
struct NtfsLikeDisk : DiskTakenFor {
    explicit NtfsLikeDisk(bool walksFolders = false)
        : DiskTakenFor(DiskFamily::Ntfs, walksFolders) {}
};

// A FAT disk of the kernel's driver: its names given in order, its folders given their room
// before the run writes into them.
struct VfatLikeDisk : DiskTakenFor {
    VfatLikeDisk() : DiskTakenFor(DiskFamily::Fat, true) {}
};

// What the descriptor `fd` is open on, by its path.
std::string PathOf(int fd) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

bool IsTemporaryName(std::string_view name) { return name.starts_with(".haldrin-"); }

// The entries a run makes and removes again to give a vfat folder its room.
bool IsPlaceholder(std::string_view name) {
    return name.starts_with(".haldrin-") && name.size() == 255;
}

ino_t InodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A journal's records, as the fields of each (kind, folder, two names), from the text of it.
std::vector<std::vector<std::string>> Records(std::string_view text) {
    std::vector<std::string> fields;
    while (!text.empty()) {
        const std::size_t end = text.find('\0');
        if (end == std::string_view::npos) break;
        fields.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    std::vector<std::vector<std::string>> records;
    for (std::size_t i = 2; i + 4 <= fields.size(); i += 4) {
        records.push_back({fields[i], fields[i + 1], fields[i + 2], fields[i + 3]});
    }
    return records;
}

// Follows what of the run's journal is on its device: the journal's length at its last fsync,
// and whether its folder was flushed (the journal's own name), as the run's calls say.
class JournalWatch {
  public:
    explicit JournalWatch(ScriptedCalls& calls) {
        calls.fsync = [this](int fd) {
            const int result = ::fsync(fd);
            const std::string path = PathOf(fd);
            struct stat st {};
            const std::lock_guard lock(mutex_);
            if (result == 0 && path.ends_with(".journal") && ::fstat(fd, &st) == 0) {
                journal_ = path;
                flushed_ = static_cast<std::size_t>(st.st_size);
            } else if (result == 0 && path.ends_with("/haldrin/runs")) {
                folderFlushed_ = true;
            }
            return result;
        };
    }

    // The records on the device now. Under the caller's lock() where other threads flush.
    std::vector<std::vector<std::string>> Durable() const {
        if (journal_.empty() || !folderFlushed_) return {};
        std::string text = ReadFile(journal_);
        text.resize(std::min(text.size(), flushed_));
        return Records(text);
    }
    std::mutex& mutex() { return mutex_; }

  private:
    mutable std::mutex mutex_;
    std::string journal_;
    std::size_t flushed_ = 0;
    bool folderFlushed_ = false;
};

bool Holds(const std::vector<std::vector<std::string>>& records, char kind, const std::string& name,
           const std::string& other = {}) {
    for (const auto& record : records) {
        if (record[0].size() == 1 && record[0][0] == kind && record[3] == name &&
            (other.empty() || record[2] == other)) {
            return true;
        }
    }
    return false;
}

class JournalOnDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeFolder(src_);
        MakeFolder(dst_);
        MakeFolder(state_);
    }

    std::string S(const std::string& relative) const { return src_ + "/" + relative; }
    std::string D(const std::string& relative) const { return dst_ + "/" + relative; }

    // A copy run as the program makes it: the folders, where the source has any, then the
    // files.
    void Copy(const CopyOptions& options) {
        bool folders = false;
        for (const auto& entry : std::filesystem::directory_iterator(src_)) {
            folders = folders || (entry.is_directory() && !entry.is_symlink());
        }
        if (folders) CopyEntries(CopyKind::Folders, src_, kAll, dst_, true, options);
        CopyEntries(CopyKind::Files, src_, kAll, dst_, true, options);
    }

    TempTree tree_;
    const std::string src_ = tree_.path("src");
    const std::string dst_ = tree_.path("dst");
    const std::string state_ = tree_.path("state");
    const StateFolder stateFolder_{state_};
};

// ---- Temporaries and folders of temporaries are noted on the device first ----

struct AheadCase {
    const char* name;
    int files;    // in each folder
    int folders;  // the top one and folders beside it
    bool walksFolders;
};

void PrintTo(const AheadCase& c, std::ostream* out) { *out << c.name; }

class NotedAheadTest : public JournalOnDeviceTest,
                       public ::testing::WithParamInterface<AheadCase> {};

// Each temporary file, and each folder of temporaries, is in the journal on the journal's device
// (the journal flushed, its folder too) before the call that makes it: a power cut can leave
// nothing of the run's on the destination that the journal does not know of.
TEST_P(NotedAheadTest, EveryTemporaryIsOnTheJournalsDeviceBeforeItIsMade) {
    const AheadCase& c = GetParam();
    for (int f = 0; f < c.folders; ++f) {
        const std::string folder = f == 0 ? src_ : S("sub" + std::to_string(f));
        if (f != 0) MakeFolder(folder);
        for (int i = 0; i < c.files; ++i) {
            MakeFile(folder + "/file" + std::to_string(i) + ".txt",
                     "contents " + std::to_string(i));
        }
    }
    const NtfsLikeDisk disk(c.walksFolders);
    ScriptedCalls calls;
    JournalWatch watch(calls);
    int files = 0;
    int folders = 0;
    calls.openat = [&](int dirFd, const char* name, int flags, mode_t mode) {
        if ((flags & O_CREAT) != 0 && IsTemporaryName(name)) {
            const std::lock_guard lock(watch.mutex());
            EXPECT_TRUE(Holds(watch.Durable(), 'T', name)) << name << " made before it was noted";
            ++files;
        }
        return ::openat(dirFd, name, flags, mode);
    };
    calls.mkdirat = [&](int dirFd, const char* name, mode_t mode) {
        if (IsTemporaryName(name)) {
            const std::lock_guard lock(watch.mutex());
            EXPECT_TRUE(Holds(watch.Durable(), 'D', "", name))
                << name << " made before it was noted";
            ++folders;
        }
        return ::mkdirat(dirFd, name, mode);
    };
    Copy({.threads = 2, .namedTemporaries = true, .filesForTemporaryFolder = 3});
    EXPECT_EQ(files, c.files * c.folders);
    EXPECT_EQ(folders, c.walksFolders ? c.folders : 0);
    EXPECT_EQ(LeftoverTemps(dst_), std::vector<std::string>{});
}

const AheadCase kAheadCases[] = {
    // More than one batch of names ahead (64 at most) in one folder.
    {"ManyInOneFolder", 70, 1, false},
    {"AFewInEachOfThreeFolders", 2, 3, false},
    {"InFoldersOfTemporaries", 5, 2, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, NotedAheadTest, ::testing::ValuesIn(kAheadCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- A rename into place is noted between the file's flush and the rename ----

// Each rename of a temporary onto its name is in the journal on its device before it is made,
// and only once a flush of the disk that started with the temporary complete has ended: a note
// of a temporary whose data might not be on its disk would let the next run give a torn file
// a name.
TEST_F(JournalOnDeviceTest, ARenameIsNotedOnceTheDataIsOnTheDiskAndBeforeItIsMade) {
    std::map<std::string, std::string> contents;  // the new contents of each file
    for (std::size_t i = 0; i < 12; ++i) {
        const std::string name = "file" + std::to_string(i) + ".txt";
        contents[name] = std::string(1000 + i * 300, static_cast<char>('a' + i));
        MakeFile(S(name), contents[name]);
        if (i == 11) MakeFile(D(name), "the old one");
    }
    const NtfsLikeDisk disk;
    ScriptedCalls calls;
    JournalWatch watch(calls);
    std::mutex mutex;
    std::set<std::string> durable;  // temporaries complete when a flush of the disk began
    calls.syncfs = [&](int fd) {
        std::set<std::string> complete;
        for (const auto& entry : std::filesystem::directory_iterator(dst_)) {
            const std::string name = entry.path().filename();
            if (!IsTemporaryName(name)) continue;
            const std::string data = ReadFile(entry.path());
            for (const auto& [file, wanted] : contents) {
                if (data == wanted) complete.insert(name);
            }
        }
        // A slow flush: the worker completes more files meanwhile, which a later flush covers.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int result = ::syncfs(fd);
        const std::lock_guard lock(mutex);
        if (result == 0) durable.insert(complete.begin(), complete.end());
        return result;
    };
    // Slow files too: a flush starts while the worker still holds files it covers and writes
    // the next ones, which only a later flush covers.
    const auto slowly = [] { std::this_thread::sleep_for(std::chrono::milliseconds(15)); };
    calls.copyFileRange = [&](int in, off_t* inOffset, int out, off_t* outOffset, std::size_t n) {
        slowly();
        return ::copy_file_range(in, inOffset, out, outOffset, n, 0);
    };
    calls.sendfile = [&](int out, int in, off_t* offset, std::size_t count) {
        slowly();
        return ::sendfile(out, in, offset, count);
    };
    calls.pwrite = [&](int fd, const void* data, std::size_t length, off_t offset) {
        slowly();
        return ::pwrite(fd, data, length, offset);
    };
    int renames = 0;
    calls.renameat2 = [&](int fromDir, const char* from, int toDir, const char* to,
                          unsigned flags) {
        if (IsTemporaryName(from) && !IsTemporaryName(to)) {
            std::vector<std::vector<std::string>> noted;
            {
                const std::lock_guard lock(watch.mutex());
                noted = watch.Durable();
            }
            EXPECT_TRUE(Holds(noted, 'B', to, from)) << from << " renamed " << to << " unnoted";
            const std::lock_guard lock(mutex);
            for (const auto& record : noted) {
                if (record[0] == "B") {
                    EXPECT_TRUE(durable.contains(record[2]))
                        << record[2] << " noted as becoming " << record[3]
                        << " before a flush covered its data";
                }
            }
            ++renames;
        }
        return ::renameat2(fromDir, from, toDir, to, flags);
    };
    Copy({.threads = 1, .namedTemporaries = true});
    EXPECT_EQ(renames, 12);
    for (const auto& [file, wanted] : contents) EXPECT_EQ(ReadFile(D(file)), wanted) << file;
}

// ---- The next run finishes a rename cut half-way ----

struct HalfRenamedCase {
    const char* name;
    bool walksFolders;      // the temporary is in a folder of temporaries
    bool cutBeforeTheNote;  // the cut comes at the disk's flush, before the rename is noted
    const char* expected;   // what the name holds after the next run
};

void PrintTo(const HalfRenamedCase& c, std::ostream* out) { *out << c.name; }

class HalfRenamedTest : public JournalOnDeviceTest,
                        public ::testing::WithParamInterface<HalfRenamedCase> {};

// The run is cut where a driver that replaces in two steps (ntfs3: the old name unlinked, then
// the temporary renamed) has given up the old name and not yet renamed the temporary, whose
// data is whole on the disk. The hand-out the next run gets no longer has the file, so only
// what the killed run left can put the new one under its name: the next run does, and leaves no
// temporary. Cut earlier, before the rename was noted, the old file keeps its name and the
// temporary (whose data the run never vouched for) goes.
TEST_P(HalfRenamedTest, TheNextRunGivesTheMissingNameItsTemporary) {
    const HalfRenamedCase& c = GetParam();
    MakeFile(S("a.txt"), "the new a");
    MakeFile(D("a.txt"), "the old a");
    for (int i = 0; i < 4; ++i) MakeFile(S("other" + std::to_string(i)), "other");
    const CopyOptions options{.threads = 1, .namedTemporaries = true, .filesForTemporaryFolder = 2};
    const ChildOutcome outcome = RunInChild({.mayBeKilled = true}, [&] {
        const NtfsLikeDisk disk(c.walksFolders);
        ScriptedCalls calls;
        if (c.cutBeforeTheNote) {
            calls.syncfs = [](int) {
                ::kill(::getpid(), SIGKILL);
                return -1;
            };
        }
        calls.renameat2 = [](int fromDir, const char* from, int toDir, const char* to,
                             unsigned flags) {
            if (flags == 0 && std::string_view(to) == "a.txt") {
                ::unlinkat(toDir, to, 0);
                ::kill(::getpid(), SIGKILL);
            }
            return ::renameat2(fromDir, from, toDir, to, flags);
        };
        Copy(options);
    });
    ASSERT_EQ(outcome.signal, SIGKILL) << outcome.message;
    if (!c.cutBeforeTheNote) {
        ASSERT_FALSE(Exists(D("a.txt"))) << "the cut came elsewhere";
    }
    ASSERT_FALSE(LeftoverTemps(dst_).empty());

    ::unlink(S("a.txt").c_str());
    Copy(options);
    EXPECT_EQ(ReadFile(D("a.txt")), c.expected);
    EXPECT_EQ(LeftoverTemps(dst_), std::vector<std::string>{});
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ReadFile(D("other" + std::to_string(i))), "other");
    std::error_code error;
    std::size_t journals = 0;
    for (const auto& entry : std::filesystem::directory_iterator(state_ + "/haldrin/runs", error)) {
        if (entry.path().extension() == ".journal") ++journals;
    }
    EXPECT_EQ(journals, 0U);
}

const HalfRenamedCase kHalfRenamedCases[] = {
    {"BesideItsName", false, false, "the new a"},
    {"InAFolderOfTemporaries", true, false, "the new a"},
    {"CutBeforeTheNote", false, true, "the old a"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HalfRenamedTest, ::testing::ValuesIn(kHalfRenamedCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- A temporary the disk's driver no longer finds by its name ----

// A cut inside the flush of a rename on ntfs3 can leave the folder's index with the temporary's
// name and the file's record with the new one. The driver then finds that temporary by its name
// only once the file is in its memory, which a listing of the folder brings about; looked up
// before, it answers ENOENT and marks the disk as faulty (ntfs3 refuses it at its next mount).
// Neither a rename nor a removal of it can succeed. Modelled here on the destination: the next
// run must not look the temporary up before listing its folder, must leave it noted for a later
// run (it is still there), and must still give the name its new file.
TEST_F(JournalOnDeviceTest, ATemporaryNtfs3CannotFindByItsNameIsLookedUpOnlyAfterAListing) {
    MakeFile(S("a.txt"), "the new a");
    const CopyOptions options{.threads = 1, .namedTemporaries = true};
    const ChildOutcome outcome = RunInChild({.mayBeKilled = true}, [&] {
        const NtfsLikeDisk disk;
        ScriptedCalls calls;
        calls.renameat2 = [](int fromDir, const char* from, int toDir, const char* to,
                             unsigned flags) {
            if (std::string_view(to) == "a.txt") ::kill(::getpid(), SIGKILL);
            return ::renameat2(fromDir, from, toDir, to, flags);
        };
        Copy(options);
    });
    ASSERT_EQ(outcome.signal, SIGKILL) << outcome.message;
    const std::vector<std::string> left = LeftoverTemps(dst_);
    ASSERT_EQ(left.size(), 1U);
    const std::string& stuck = left[0];

    const std::string folder = std::filesystem::canonical(dst_).string();
    const NtfsLikeDisk disk;
    ScriptedCalls calls;
    std::atomic<bool> listed{false};
    std::atomic<int> blindLookups{0};
    calls.statfs = [&](const char* path, struct statfs* fs) {
        const int result = ::statfs(path, fs);
        if (result == 0 && std::string_view(path).starts_with(folder)) fs->f_type = 0x7366746e;
        return result;
    };
    calls.getdents64 = [&](int fd, void* buffer, std::size_t size) {
        if (PathOf(fd) == folder) listed = true;
        return ::getdents64(fd, buffer, size);
    };
    const auto isStuck = [&](int dir, const char* name) {
        return stuck == name && PathOf(dir) == folder;
    };
    calls.fstatat = [&](int dir, const char* name, struct stat* st, int flags) {
        if (isStuck(dir, name) && !listed) {
            ++blindLookups;
            errno = ENOENT;
            return -1;
        }
        return ::fstatat(dir, name, st, flags);
    };
    calls.renameat2 = [&](int fromDir, const char* from, int toDir, const char* to,
                          unsigned flags) {
        if (isStuck(fromDir, from) || isStuck(toDir, to)) {
            errno = ENOENT;
            return -1;
        }
        return ::renameat2(fromDir, from, toDir, to, flags);
    };
    calls.unlinkat = [&](int dir, const char* name, int flags) {
        if (isStuck(dir, name)) {
            errno = ENOENT;
            return -1;
        }
        return ::unlinkat(dir, name, flags);
    };
    Copy(options);
    EXPECT_EQ(blindLookups, 0);
    EXPECT_EQ(ReadFile(D("a.txt")), "the new a");
    EXPECT_EQ(LeftoverTemps(dst_), left);
    std::error_code error;
    std::size_t journals = 0;
    for (const auto& entry : std::filesystem::directory_iterator(state_ + "/haldrin/runs", error)) {
        if (entry.path().extension() == ".journal") ++journals;
    }
    EXPECT_EQ(journals, 1U) << "the temporary is no longer noted for a later run";
}

// ---- A replaced file is held until a flush covers its replacement ----

// Whether this process has a descriptor open on the (unlinked) file `inode` of the device `dev`.
bool OpenHere(dev_t dev, ino_t inode) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        const int fd = std::stoi(entry.path().filename());
        if (::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == inode) return true;
    }
    return false;
}

// On a disk whose driver frees a replaced file's record at its last close, the run keeps each
// old file it replaced open until a flush of the disk that started after the rename, and lets
// every one go by the end of the run.
TEST_F(JournalOnDeviceTest, AReplacedFileStaysOpenUntilAFlushCoversItsReplacement) {
    for (int i = 0; i < 12; ++i) {
        const std::string name = "file" + std::to_string(i) + ".txt";
        MakeFile(S(name), "new " + std::to_string(i));
        MakeFile(D(name), "old " + std::to_string(i));
    }
    struct stat top {};
    ASSERT_EQ(::stat(dst_.c_str(), &top), 0);
    const NtfsLikeDisk disk;
    ScriptedCalls calls;
    std::mutex mutex;
    std::vector<ino_t> replaced;  // not yet covered by a flush that started after the rename
    std::vector<ino_t> all;
    calls.renameat2 = [&](int fromDir, const char* from, int toDir, const char* to,
                          unsigned flags) {
        struct stat old {};
        const bool taken = ::fstatat(toDir, to, &old, AT_SYMLINK_NOFOLLOW) == 0;
        const int result = ::renameat2(fromDir, from, toDir, to, flags);
        if (result == 0 && taken && IsTemporaryName(from)) {
            const std::lock_guard lock(mutex);
            replaced.push_back(old.st_ino);
            all.push_back(old.st_ino);
        }
        return result;
    };
    int checked = 0;
    calls.syncfs = [&](int fd) {
        {
            const std::lock_guard lock(mutex);
            for (const ino_t inode : replaced) {
                EXPECT_TRUE(OpenHere(top.st_dev, inode))
                    << "a replaced file was let go before a flush covered its replacement";
                ++checked;
            }
            replaced.clear();
        }
        return ::syncfs(fd);
    };
    Copy({.threads = 2, .namedTemporaries = true});
    EXPECT_EQ(checked, 12);
    for (const ino_t inode : all) EXPECT_FALSE(OpenHere(top.st_dev, inode)) << "still held";
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(ReadFile(D("file" + std::to_string(i) + ".txt")), "new " + std::to_string(i));
    }
}

// ---- On the kernel's vfat: each folder's room first, temporaries of one entry ----

// Before the run's first temporary in it, each folder it writes into has had entries of long names
// made and removed there, each one noted on the journal's device before it was made, and as
// many as that folder's new names and a temporary for each worker take; every temporary has a
// short name of one entry; nothing of the run's is left.
TEST_F(JournalOnDeviceTest, OnVfatEachFolderGetsItsRoomBeforeTheFirstTemporary) {
    MakeFolder(S("sub"));
    MakeFolder(D("sub"));
    std::map<std::string, std::size_t> wanted;  // the slots of new names, by folder
    for (int i = 0; i < 30; ++i) {
        const std::string name = "a long name of a handed-out file, number " + std::to_string(i);
        MakeFile(S(name), "contents " + std::to_string(i));
        wanted["."] += FolderSlots(name);
    }
    for (int i = 0; i < 3; ++i) {
        const std::string name = "sub/file " + std::to_string(i) + ".txt";
        MakeFile(S(name), "in sub");
        if (i == 0) {
            MakeFile(D(name), "the old one");
        } else {
            wanted["sub"] += FolderSlots(name.substr(4));
        }
    }
    const unsigned workers = 2;
    wanted["."] += workers;
    wanted["sub"] += workers;
    const std::map<ino_t, std::string> folders = {
        {InodeOf(UniqueFd(::open(dst_.c_str(), O_RDONLY | O_DIRECTORY)).get()), "."},
        {InodeOf(UniqueFd(::open(D("sub").c_str(), O_RDONLY | O_DIRECTORY)).get()), "sub"}};
    const VfatLikeDisk disk;
    ScriptedCalls calls;
    JournalWatch watch(calls);
    std::mutex mutex;
    std::map<std::string, std::size_t> room;  // the placeholders' slots, by folder
    std::map<std::string, int> temporaries;   // made, by folder
    int placeholders = 0;
    calls.openat = [&](int dirFd, const char* name, int flags, mode_t mode) {
        if ((flags & O_CREAT) == 0) return ::openat(dirFd, name, flags, mode);
        const auto folder = folders.find(InodeOf(dirFd));
        const std::string where = folder != folders.end() ? folder->second : "elsewhere";
        if (IsPlaceholder(name)) {
            {
                const std::lock_guard lock(watch.mutex());
                EXPECT_TRUE(Holds(watch.Durable(), 'T', name)) << "made before it was noted";
            }
            const std::lock_guard lock(mutex);
            EXPECT_EQ(temporaries[where], 0) << "room made in " << where << " after a temporary";
            room[where] += FolderSlots(name);
            ++placeholders;
        } else if (engine::IsTemporaryName(name)) {
            EXPECT_FALSE(std::string_view(name).starts_with(".")) << name << ": a long name";
            EXPECT_EQ(FolderSlots(name), 1U) << name;
            const std::lock_guard lock(mutex);
            ++temporaries[where];
        }
        return ::openat(dirFd, name, flags, mode);
    };
    Copy({.threads = workers, .namedTemporaries = true});
    EXPECT_EQ(temporaries["."], 30);
    EXPECT_EQ(temporaries["sub"], 3);
    EXPECT_GT(placeholders, 0);
    for (const auto& [folder, slots] : wanted) {
        EXPECT_GE(room[folder], slots) << "too little room in " << folder;
    }
    EXPECT_EQ(room.count("elsewhere"), 0U);
    EXPECT_EQ(ReadFile(D("sub/file 0.txt")), "in sub");
    EXPECT_EQ(ReadFile(D("a long name of a handed-out file, number 29")), "contents 29");
    EXPECT_EQ(LeftoverTemps(dst_), std::vector<std::string>{});
}

// A run killed while it makes room leaves a placeholder that only its journal knows of: the
// next run removes it, and leaves the user's own entries named like temporaries of either
// shape.
TEST_F(JournalOnDeviceTest, APlaceholderOfAKilledRunGoesWithTheNextRun) {
    for (int i = 0; i < 5; ++i) MakeFile(S("file" + std::to_string(i) + ".txt"), "new");
    const std::vector<std::string> users = {".haldrin-ABC123.tmp", "HLUSER01.TMP"};
    for (const std::string& name : users) MakeFile(D(name), "the user's");
    const ChildOutcome outcome = RunInChild({.mayBeKilled = true}, [&] {
        const VfatLikeDisk disk;
        ScriptedCalls calls;
        int made = 0;
        calls.openat = [&](int dirFd, const char* name, int flags, mode_t mode) {
            if ((flags & O_CREAT) != 0 && IsPlaceholder(name) && ++made == 2) {
                ::kill(::getpid(), SIGKILL);
            }
            return ::openat(dirFd, name, flags, mode);
        };
        Copy({.threads = 1, .namedTemporaries = true});
    });
    ASSERT_EQ(outcome.signal, SIGKILL) << "the run ended before it was to be killed";
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dst_)) {
        if (IsPlaceholder(entry.path().filename().string())) left.push_back(entry.path());
    }
    ASSERT_EQ(left.size(), 1U) << "the kill left no placeholder to remove";

    const VfatLikeDisk disk;
    Copy({.threads = 1, .namedTemporaries = true});
    std::vector<std::string> expected = users;
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> leftover = LeftoverTemps(dst_);
    std::sort(leftover.begin(), leftover.end());
    EXPECT_EQ(leftover, expected);
    for (const std::string& name : users) EXPECT_EQ(ReadFile(D(name)), "the user's") << name;
    EXPECT_EQ(ReadFile(D("file4.txt")), "new");
}

}  // namespace
}  // namespace haldrin::engine
