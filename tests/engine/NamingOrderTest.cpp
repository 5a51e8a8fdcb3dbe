#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Entries.h"
#include "NamingOrder.h"
#include "Placement.h"
#include "ScriptedCalls.h"
#include "TempTree.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/UniqueFd.h"

// Where a disk's renames reach the device in an order of their own (the kernel's vfat): a
// temporary's entry is never written before its name is given, the FAT is flushed before any
// entry that points into it, a free name is flushed before anything else is written, the
// replaced file is held until the new entry is flushed, and nothing else writes the disk
// during a naming.
namespace haldrin::engine {
namespace {

using namespace haldrin::testing;
using namespace std::chrono_literals;

ino_t InodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Whether this process holds open a file of inode `inode` that has no name any more.
bool HoldsUnlinked(ino_t inode) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_ino == inode && st.st_nlink == 0) {
            return true;
        }
    }
    return false;
}

// A destination folder "dest" with a folder of temporaries "dest/temporaries", open.
struct Destination {
    TempTree tree;
    UniqueFd folder;
    UniqueFd temporaries;
    ino_t folderInode = 0;
    ino_t temporariesInode = 0;

    Destination() {
        MakeFolder(tree.path("dest"));
        MakeFolder(tree.path("dest/temporaries"));
        folder = UniqueFd(::open(tree.path("dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        temporaries = UniqueFd(
            ::open(tree.path("dest/temporaries").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        folderInode = InodeOf(folder.get());
        temporariesInode = InodeOf(temporaries.get());
    }
};

// One file written under a temporary name, to be named through `turns`.
struct Written {
    std::string name;
    std::string path;
    std::atomic<bool> nameless{false};
    std::unique_ptr<PendingFile> file;
    ino_t inode = 0;

    Written(Destination& dest, NamingTurns& turns, const std::string& fileName, bool beside)
        : name(fileName), path(dest.tree.path("dest/" + fileName)) {
        const int temporaries = beside ? dest.folder.get() : dest.temporaries.get();
        file = std::make_unique<PendingFile>(
            dest.folder.get(), Temporaries{temporaries, {}, {}}, name, path, nameless,
            NewFileShape{.naming = TemporaryNaming::AlwaysNamed, .mode = 0644});
        file->NameInOrder(&turns);
        const std::string contents = "new " + name;
        EXPECT_EQ(::write(file->fd(), contents.data(), contents.size()),
                  static_cast<ssize_t>(contents.size()));
        inode = InodeOf(file->fd());
    }
};

// The calls of a naming as words: "data a.txt", "fat", "rename a.txt", "entry a.txt",
// "folder", "temporaries", and for anything else the call's name.
class CallLog {
  public:
    explicit CallLog(const Destination& dest) : dest_(dest) {}

    void Know(const Written& file) { names_[file.inode] = file.name; }

    std::string Of(int fd) const {
        const ino_t inode = InodeOf(fd);
        if (inode == dest_.folderInode) return "folder";
        if (inode == dest_.temporariesInode) return "temporaries";
        const auto found = names_.find(inode);
        return found != names_.end() ? found->second : "other";
    }

    void Add(std::string word) {
        const std::scoped_lock lock(mutex_);
        seen_.push_back(std::move(word));
    }

    std::vector<std::string> Seen() const {
        const std::scoped_lock lock(mutex_);
        return seen_;
    }

    void Script(ScriptedCalls& calls) {
        calls.syncFileRange = [this](int fd, off_t offset, off_t length, unsigned flags) {
            Add("data " + Of(fd));
            return ::sync_file_range(fd, offset, length, flags);
        };
        calls.fdatasync = [this](int fd) {
            Add("entry " + Of(fd));
            return ::fdatasync(fd);
        };
        calls.fsync = [this](int fd) {
            Add("flush " + Of(fd));
            return ::fsync(fd);
        };
        calls.syncfs = [this](int fd) {
            Add("syncfs");
            return ::syncfs(fd);
        };
        calls.renameat2 = [this](int fromDir, const char* from, int toDir, const char* to,
                                 unsigned flags) {
            Add(std::string("rename ") + to);
            return ::renameat2(fromDir, from, toDir, to, flags);
        };
    }

  private:
    const Destination& dest_;
    std::map<ino_t, std::string> names_;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

struct OrderCase {
    const char* name;
    bool replaces;  // the name holds an old file
    bool beside;    // the temporary is made in the name's folder, not in a folder of its own
    std::vector<std::string> calls;      // in that order
    std::multiset<std::string> folders;  // after them, in any order
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class NamingOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(NamingOrderTest, TheFatComesBeforeTheEntryAndTheOldFileGoesLast) {
    const OrderCase& c = GetParam();
    Destination dest;
    if (c.replaces) MakeFile(dest.tree.path("dest/a.txt"), "old contents");
    const ino_t oldInode = c.replaces ? LStat(dest.tree.path("dest/a.txt")).st_ino : 0;
    NamingTurns turns;
    Written a(dest, turns, "a.txt", c.beside);
    CallLog log(dest);
    log.Know(a);
    bool oldHeldAtTheEntry = false;
    bool openAtTheEntry = false;
    ScriptedCalls calls;
    log.Script(calls);
    const auto fdatasync = calls.fdatasync;
    calls.fdatasync = [&](int fd) {
        openAtTheEntry = ::fcntl(a.file->fd(), F_GETFD) != -1;
        if (c.replaces) oldHeldAtTheEntry = HoldsUnlinked(oldInode);
        return fdatasync(fd);
    };

    a.file->Place(c.replaces ? NameWhenPlanned::Taken : NameWhenPlanned::Free,
                  IfTheNameIsTaken::Replace);

    const std::vector<std::string> seen = log.Seen();
    ASSERT_EQ(seen.size(), c.calls.size() + c.folders.size()) << ::testing::PrintToString(seen);
    const auto split = seen.begin() + static_cast<std::ptrdiff_t>(c.calls.size());
    EXPECT_EQ(std::vector<std::string>(seen.begin(), split), c.calls);
    EXPECT_EQ(std::multiset<std::string>(split, seen.end()), c.folders);
    EXPECT_TRUE(openAtTheEntry) << "the file was closed before its entry was flushed";
    if (c.replaces) {
        EXPECT_TRUE(oldHeldAtTheEntry)
            << "the old file's clusters could be freed before the new entry is on the device";
        EXPECT_FALSE(HoldsUnlinked(oldInode)) << "the old file stays open after its naming";
    }
    EXPECT_EQ(ReadFile(a.path), "new a.txt");
    EXPECT_EQ(turns.Namings(), 1U);
}

// "flush X" is the fsync of X: of a folder, it writes that folder's entries and the FAT.
// A folder is flushed where it got a new name: its long name's slots may lie in another block.
const OrderCase kOrderCases[] = {
    {"NewNameFolderOfTemporaries",
     false,
     false,
     {"data a.txt", "flush temporaries", "rename a.txt", "entry a.txt"},
     {"flush folder"}},
    {"NewNameTemporaryBeside",
     false,
     true,
     {"data a.txt", "flush folder", "rename a.txt", "entry a.txt"},
     {"flush folder"}},
    {"ReplacedFolderOfTemporaries",
     true,
     false,
     {"data a.txt", "flush temporaries", "rename a.txt", "entry a.txt"},
     {}},
    {"ReplacedTemporaryBeside",
     true,
     true,
     {"data a.txt", "flush folder", "rename a.txt", "entry a.txt"},
     {}},
};
INSTANTIATE_TEST_SUITE_P(Cases, NamingOrderTest, ::testing::ValuesIn(kOrderCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Files that become ready while the disk is written otherwise are named in one naming: one
// flush of the FAT before every rename, the replacements renamed together and then flushed,
// each free name flushed before anything else happens, the folder flushed once at the end.
TEST(NamingTurnsTest, FilesReadyTogetherShareOneNaming) {
    Destination dest;
    MakeFile(dest.tree.path("dest/r1.txt"), "old r1");
    MakeFile(dest.tree.path("dest/r2.txt"), "old r2");
    NamingTurns turns;
    const std::vector<std::pair<std::string, bool>> files = {
        {"n1.txt", false}, {"r1.txt", true}, {"n2.txt", false}, {"r2.txt", true}};
    std::vector<std::unique_ptr<Written>> written;
    CallLog log(dest);
    for (const auto& [name, replaces] : files) {
        written.push_back(std::make_unique<Written>(dest, turns, name, false));
        log.Know(*written.back());
    }
    ScriptedCalls calls;
    log.Script(calls);

    std::vector<std::future<void>> placed;
    {
        // A close under way: the namings wait for it.
        const NamingTurns::Writing writing(turns);
        for (std::size_t i = 0; i < files.size(); ++i) {
            placed.push_back(std::async(std::launch::async, [&, i] {
                written[i]->file->Place(
                    files[i].second ? NameWhenPlanned::Taken : NameWhenPlanned::Free,
                    IfTheNameIsTaken::Replace);
            }));
        }
        while (turns.Asked() < files.size()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(turns.Namings(), 0U) << "a naming ran while the disk was being written";
    }
    for (auto& one : placed) one.get();
    EXPECT_EQ(turns.Namings(), 1U);

    std::vector<std::string> seen = log.Seen();
    std::erase_if(seen, [](const std::string& call) { return call.rfind("data ", 0) == 0; });
    const auto at = [&seen](const std::string& call) {
        return static_cast<std::size_t>(std::find(seen.begin(), seen.end(), call) - seen.begin());
    };
    ASSERT_EQ(seen.size(), 1 + 2 * files.size() + 1) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen.front(), "flush temporaries") << "the FAT is flushed before any rename";
    EXPECT_EQ(seen.back(), "flush folder");
    for (const std::string name : {"n1.txt", "n2.txt"}) {
        const auto rename = at("rename " + name);
        ASSERT_LT(rename + 1, seen.size());
        EXPECT_EQ(seen[rename + 1], "entry " + name)
            << "something ran between the rename of a free name and its flush";
    }
    for (const std::string name : {"r1.txt", "r2.txt"}) {
        EXPECT_LT(at("rename r1.txt"), at("entry " + name));
        EXPECT_LT(at("rename r2.txt"), at("entry " + name));
    }
    for (const auto& one : written) EXPECT_EQ(ReadFile(one->path), "new " + one->name);
}

// The files of different folders are named side by side: a file's flush writes nothing of
// another folder, and one flush after another would cost a run of many folders its time.
TEST(NamingTurnsTest, FoldersAreNamedSideBySide) {
    TempTree tree;
    MakeFolder(tree.path("dest"));
    MakeFolder(tree.path("dest/one"));
    MakeFolder(tree.path("dest/two"));
    NamingTurns turns;
    std::vector<UniqueFd> folders;
    std::vector<std::unique_ptr<std::string>> names;
    std::vector<std::unique_ptr<std::string>> paths;
    std::atomic<bool> nameless{false};
    std::vector<std::unique_ptr<PendingFile>> files;
    for (const char* folder : {"one", "two"}) {
        folders.emplace_back(::open(tree.path(std::string("dest/") + folder).c_str(),
                                    O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        names.push_back(std::make_unique<std::string>("a.txt"));
        paths.push_back(
            std::make_unique<std::string>(tree.path(std::string("dest/") + folder + "/a.txt")));
        files.push_back(std::make_unique<PendingFile>(
            folders.back().get(), Temporaries{folders.back().get(), {}, {}}, *names.back(),
            *paths.back(), nameless,
            NewFileShape{.naming = TemporaryNaming::AlwaysNamed, .mode = 0644}));
        files.back()->NameInOrder(&turns);
        ASSERT_EQ(::write(files.back()->fd(), folder, 3), 3);
    }
    std::mutex mutex;
    std::condition_variable changed;
    int renaming = 0;
    bool together = true;
    ScriptedCalls calls;
    calls.renameat2 = [&](int fromDir, const char* from, int toDir, const char* to,
                          unsigned flags) {
        std::unique_lock lock(mutex);
        ++renaming;
        changed.notify_all();
        if (!changed.wait_for(lock, 2s, [&renaming] { return renaming == 2; })) together = false;
        lock.unlock();
        return ::renameat2(fromDir, from, toDir, to, flags);
    };
    std::vector<std::future<void>> placed;
    {
        const NamingTurns::Writing writing(turns);
        for (auto& file : files) {
            placed.push_back(std::async(std::launch::async, [&file] {
                file->Place(NameWhenPlanned::Free, IfTheNameIsTaken::Replace);
            }));
        }
        while (turns.Asked() < files.size()) std::this_thread::sleep_for(1ms);
    }
    for (auto& one : placed) one.get();
    EXPECT_EQ(turns.Namings(), 1U);
    EXPECT_TRUE(together) << "one folder's renames waited for the other's";
    EXPECT_EQ(ReadFile(tree.path("dest/one/a.txt")), "one");
    EXPECT_EQ(ReadFile(tree.path("dest/two/a.txt")), "two");
}

// Between namings the disk is written by any number at once; a naming waits for those under
// way, and a write asked for during a naming waits for it to end.
TEST(NamingTurnsTest, AWriteOfTheDiskAndANamingNeverOverlap) {
    Destination dest;
    NamingTurns turns;
    Written a(dest, turns, "a.txt", false);
    std::promise<void> renaming;
    std::promise<void> goOn;
    std::shared_future<void> letGo = goOn.get_future().share();
    std::atomic<bool> renamed{false};
    ScriptedCalls calls;
    calls.renameat2 = [&](int fromDir, const char* from, int toDir, const char* to,
                          unsigned flags) {
        renaming.set_value();
        letGo.wait();
        renamed = true;
        return ::renameat2(fromDir, from, toDir, to, flags);
    };
    auto placed = std::async(std::launch::async, [&a] {
        a.file->Place(NameWhenPlanned::Free, IfTheNameIsTaken::Replace);
    });
    renaming.get_future().wait();
    std::atomic<bool> wrote{false};
    auto write = std::async(std::launch::async, [&] {
        const NamingTurns::Writing writing(turns);
        wrote = true;
    });
    EXPECT_EQ(write.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(wrote.load()) << "the disk was written during a naming";
    goOn.set_value();
    placed.get();
    write.get();
    EXPECT_TRUE(renamed.load());
    EXPECT_TRUE(wrote.load());

    // And the other way round: a naming waits for a write under way.
    Written b(dest, turns, "b.txt", false);
    std::atomic<bool> flushedFat{false};
    calls.renameat2 = {};
    calls.fsync = [&](int fd) {
        flushedFat = true;
        return ::fsync(fd);
    };
    std::future<void> named;
    {
        const NamingTurns::Writing writing(turns);
        named = std::async(std::launch::async, [&b] {
            b.file->Place(NameWhenPlanned::Free, IfTheNameIsTaken::Replace);
        });
        EXPECT_EQ(named.wait_for(200ms), std::future_status::timeout);
        EXPECT_FALSE(flushedFat.load()) << "a naming started while the disk was being written";
    }
    named.get();
    EXPECT_TRUE(flushedFat.load());
    EXPECT_EQ(ReadFile(b.path), "new b.txt");
}

// The closes that waited for a naming come before the next one: else files that become ready
// one after another would each get a naming of their own while their closes wait.
TEST(NamingTurnsTest, WritesThatWaitedForANamingGoBeforeTheNext) {
    Destination dest;
    NamingTurns turns;
    Written a(dest, turns, "a.txt", false);
    Written b(dest, turns, "b.txt", false);
    std::promise<void> renaming;
    std::promise<void> goOn;
    std::shared_future<void> letGo = goOn.get_future().share();
    std::mutex mutex;
    std::vector<std::string> events;
    const auto note = [&](const std::string& event) {
        const std::scoped_lock lock(mutex);
        events.push_back(event);
    };
    ScriptedCalls calls;
    bool first = true;
    calls.renameat2 = [&](int fromDir, const char* from, int toDir, const char* to,
                          unsigned flags) {
        if (std::exchange(first, false)) {
            renaming.set_value();
            letGo.wait();
        }
        note(std::string("rename ") + to);
        return ::renameat2(fromDir, from, toDir, to, flags);
    };
    auto placedA = std::async(std::launch::async, [&a] {
        a.file->Place(NameWhenPlanned::Free, IfTheNameIsTaken::Replace);
    });
    renaming.get_future().wait();
    auto write = std::async(std::launch::async, [&] {
        const NamingTurns::Writing writing(turns);
        note("write");
        std::this_thread::sleep_for(50ms);
    });
    auto placedB = std::async(std::launch::async, [&b] {
        b.file->Place(NameWhenPlanned::Free, IfTheNameIsTaken::Replace);
    });
    while (turns.Asked() < 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    goOn.set_value();
    placedA.get();
    write.get();
    placedB.get();
    EXPECT_EQ(events, (std::vector<std::string>{"rename a.txt", "write", "rename b.txt"}));
    EXPECT_EQ(turns.Namings(), 2U);
}

// Where the flush of the FAT fails, no file of the naming gets its name: the old one stays.
TEST(NamingTurnsTest, AFailedFlushOfTheFatKeepsEveryName) {
    Destination dest;
    MakeFile(dest.tree.path("dest/a.txt"), "old a");
    NamingTurns turns;
    Written a(dest, turns, "a.txt", false);
    ScriptedCalls calls;
    bool renamed = false;
    calls.fsync = [](int) {
        errno = EIO;
        return -1;
    };
    calls.renameat2 = [&renamed](int, const char*, int, const char*, unsigned) {
        renamed = true;
        errno = EIO;
        return -1;
    };
    try {
        a.file->Place(NameWhenPlanned::Taken, IfTheNameIsTaken::Replace);
        ADD_FAILURE() << "the naming did not fail";
    } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("flush to the device"), std::string::npos)
            << failure.what();
    }
    EXPECT_FALSE(renamed);
    a.file.reset();
    EXPECT_EQ(ReadFile(dest.tree.path("dest/a.txt")), "old a");
    EXPECT_TRUE(std::filesystem::is_empty(dest.tree.path("dest/temporaries")))
        << "the temporary stays";
}

TEST(NamingTurnsTest, OneTurnsPerDevice) {
    EXPECT_EQ(&NamingTurns::Of(1), &NamingTurns::Of(1));
    EXPECT_NE(&NamingTurns::Of(1), &NamingTurns::Of(2));
}

}  // namespace
}  // namespace haldrin::engine
