#include "RunJournal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "DiskKind.h"
#include "FolderHandles.h"
#include "Placement.h"
#include "SysCalls.h"
#include "haldrin/base/Failure.h"
#include "haldrin/base/FolderEntries.h"
#include "haldrin/base/Io.h"
#include "haldrin/base/Path.h"

namespace haldrin::engine {
namespace {

// A journal: this header and the canonical path of the run's destination, then one record after
// another, every field ended by a NUL (no name or path holds one): the kind, the folder's path
// below the destination, and two names.
constexpr std::string_view kHeader = "haldrin run journal 1";
constexpr std::string_view kSuffix = ".journal";
constexpr std::string_view kUnfinished = ".new";  // a journal being made, not yet locked
constexpr char kMade = 'T';
constexpr char kMadeFolder = 'D';
constexpr char kNotMade = 'X';  // either of the two above, with the same names
constexpr char kRenamingFolder = 'M';
constexpr char kRenamedFolder = 'C';
constexpr char kMovingAside = 'A';
constexpr char kNotMovedAside = 'W';
constexpr char kReplaced = 'P';
// A temporary, its data on its disk, about to become a name in the folder: the temporary's name
// (after its folder of temporaries' label and a slash where it is in one), then the name.
constexpr char kBecoming = 'B';

std::string RandomName() {
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    std::string name = "run-";
    for (int i = 0; i < 12; ++i) name += kChars[pick(random)];
    return name;
}

// Makes `path` and the folders above it that are missing, for the user alone.
bool MakeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

bool EndsWith(std::string_view text, std::string_view end) { return text.ends_with(end); }

struct Record {
    char kind;
    std::string folder;
    std::string a;
    std::string b;
};

struct Journal {
    std::string root;
    std::vector<Record> records;
};

// What is readable of a journal: a record cut short or garbled ends it.
std::optional<Journal> Parse(std::string_view text) {
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const std::size_t end = text.find('\0');
        if (end == std::string_view::npos) break;
        fields.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (fields.size() < 2 || fields[0] != kHeader || fields[1].empty()) return std::nullopt;
    Journal journal{std::string(fields[1]), {}};
    constexpr std::string_view kKinds = "TDXMCAWPB";
    for (std::size_t i = 2; i + 4 <= fields.size(); i += 4) {
        if (fields[i].size() != 1 || kKinds.find(fields[i][0]) == std::string_view::npos) break;
        journal.records.push_back({fields[i][0], std::string(fields[i + 1]),
                                   std::string(fields[i + 2]), std::string(fields[i + 3])});
    }
    return journal;
}

void Append(std::string& out, std::string_view field) {
    out += field;
    out += '\0';
}

std::string Serialise(const std::string& root, const std::vector<const Record*>& records) {
    std::string out;
    Append(out, kHeader);
    Append(out, root);
    for (const Record* record : records) {
        Append(out, std::string_view(&record->kind, 1));
        Append(out, record->folder);
        Append(out, record->a);
        Append(out, record->b);
    }
    return out;
}

// The whole file open as `fd`.
bool ReadAll(int fd, std::string& text) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    text.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = io::ReadFull(fd, text.data(), text.size(), 0);
    if (n < 0) return false;
    text.resize(static_cast<std::size_t>(n));
    return true;
}

// Unreadable: the disk could not say.
enum class Kind { Missing, FileOrLink, Folder, Other, Unreadable };

Kind KindOf(int folder, const std::string& name) {
    struct stat st {};
    if (Sys().Fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Kind::Missing : Kind::Unreadable;
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return Kind::FileOrLink;
    return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
}

// What one killed run noted about one destination folder.
struct FolderNotes {
    std::vector<const Record*> records;
    std::set<std::string> temporaries;
    struct Own {
        std::string current;  // its name once the last rename noted as done
        std::string pending;  // a rename begun and not noted as done
        std::set<std::string> inside;
    };
    std::map<std::string, Own> own;  // by the first name
    struct Aside {
        std::string name;
        std::string aside;
        bool moved = true;  // until it was noted as not moved
        bool replaced = false;
    };
    std::vector<Aside> asides;
    struct Becoming {
        std::string label;  // its folder of temporaries, or empty
        std::string temp;
        std::string name;
    };
    std::vector<Becoming> becoming;

    void Add(const Record& record) {
        records.push_back(&record);
        switch (record.kind) {
            case kMade:
                if (record.a.empty()) {
                    temporaries.insert(record.b);
                } else {
                    own[record.a].inside.insert(record.b);
                }
                break;
            case kMadeFolder:
                own[record.a].current = record.a;
                break;
            case kNotMade:
                if (record.b.empty()) {
                    own.erase(record.a);
                } else if (record.a.empty()) {
                    temporaries.erase(record.b);
                } else {
                    own[record.a].inside.erase(record.b);
                }
                break;
            case kRenamingFolder:
                own[record.a].pending = record.b;
                break;
            case kRenamedFolder:
                own[record.a].current = record.b;
                own[record.a].pending.clear();
                break;
            case kMovingAside:
                asides.push_back({record.a, record.b});
                break;
            case kNotMovedAside:
            case kReplaced:
                for (Aside& aside : asides) {
                    if (aside.name != record.a || aside.aside != record.b) continue;
                    if (record.kind == kReplaced) {
                        aside.replaced = true;
                    } else {
                        aside.moved = false;
                    }
                }
                break;
            case kBecoming: {
                const std::size_t slash = record.a.find('/');
                if (slash == std::string::npos) {
                    becoming.push_back({"", record.a, record.b});
                } else {
                    becoming.push_back(
                        {record.a.substr(0, slash), record.a.substr(slash + 1), record.b});
                }
                break;
            }
            default:
                break;
        }
    }
};

// The folder `relative` below the open `root`, reached by its names without following a link.
// Gone: it is missing or no longer a folder.
UniqueFd OpenBelow(int root, const std::string& relative, bool& gone) {
    gone = false;
    UniqueFd fd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    while (fd && start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end > start) {
            const std::string name = relative.substr(start, end - start);
            fd = FolderHandles::OpenChild(fd.get(), name.c_str());
            if (!fd) gone = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
        }
        start = end + 1;
    }
    return fd;
}

// The temporaries in `in` (the open folder of temporaries `label` of `folder`, or `folder`
// itself where `label` is empty) that were about to become a name of `folder` that is missing
// now get it: their data was on the disk before the note was, and a power loss came before the
// rename reached the disk whole.
void RollForward(int in, int folder, const std::string& label, const FolderNotes& notes,
                 bool& settled) {
    for (const FolderNotes::Becoming& becoming : notes.becoming) {
        if (becoming.label != label || KindOf(in, becoming.temp) != Kind::FileOrLink) continue;
        const Kind holder = KindOf(folder, becoming.name);
        if (holder == Kind::Unreadable) settled = false;
        if (holder != Kind::Missing) continue;
        try {
            RenameInto(in, becoming.temp, folder, becoming.name, becoming.name,
                       IfTheNameIsTaken::Refuse);
        } catch (const Failure&) {
            settled = false;
        }
    }
}

// Whether the temporary `temp` in `in` may be removed: not where it is the very file that the
// name it was to become holds, linked once only (a rename caught half-way on the disk, whose
// record of the file has not got the second name): removing it would remove the name's file.
bool Removable(int in, const std::string& temp, int folder, const std::string& label,
               const FolderNotes& notes, bool& settled) {
    for (const FolderNotes::Becoming& becoming : notes.becoming) {
        if (becoming.label != label || becoming.temp != temp) continue;
        struct stat t {};
        struct stat n {};
        if (Sys().Fstatat(in, temp.c_str(), &t, AT_SYMLINK_NOFOLLOW) == 0 &&
            Sys().Fstatat(folder, becoming.name.c_str(), &n, AT_SYMLINK_NOFOLLOW) == 0 &&
            t.st_dev == n.st_dev && t.st_ino == n.st_ino && t.st_nlink < 2) {
            settled = false;
            return false;
        }
    }
    return true;
}

// On the kernel's ntfs3 a cut inside the flush of a rename can leave the folder's index with the
// temporary's name and the file's record with the new one. Looked up by the index's name while
// the file is not in the driver's memory, such a temporary is answered as missing, and the driver
// marks the disk as faulty: it refuses the disk at its next mount until a disk check. A listing
// of the folder reads each file by its record, and look-ups after it find the temporary (which
// the driver can then neither rename nor remove: it stays noted). So there the folder is listed
// before anything in it is looked up.
bool ListsBeforeLookingUp(const std::string& path) {
    struct statfs fs {};
    return Sys().Statfs(path.c_str(), &fs) == 0 && IsKernelNtfs(static_cast<long>(fs.f_type));
}

void ListFolder(int folder) {
    const UniqueFd own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) return;
    alignas(8) char buffer[16384];
    while (Sys().Getdents64(own.get(), buffer, sizeof buffer) > 0) {
    }
}

// Does what `notes` say in the open folder `folder`, listing each folder first where `list`.
// Returns whether everything is settled, so that the notes can go.
bool ClearUp(int folder, const FolderNotes& notes, bool list) {
    bool settled = true;
    if (list) ListFolder(folder);
    // Whether `name` in `in` is a file or link to remove; one the disk cannot tell of now is
    // left for a later run.
    const auto ours = [&settled](int in, const std::string& name) {
        const Kind kind = KindOf(in, name);
        if (kind == Kind::Unreadable) settled = false;
        return kind == Kind::FileOrLink;
    };
    for (const FolderNotes::Aside& aside : notes.asides) {
        if (!aside.moved || !ours(folder, aside.aside)) continue;
        const Kind holder = KindOf(folder, aside.name);
        if (holder == Kind::Missing) {
            // Also where the new one was noted as in place: after a power loss the disk may not
            // have kept that rename.
            try {
                RenameInto(folder, aside.aside, folder, aside.name, aside.name,
                           IfTheNameIsTaken::Refuse);
            } catch (const Failure&) {
                settled = false;
            }
        } else if (holder == Kind::Unreadable) {
            settled = false;
        } else if (aside.replaced && holder == Kind::FileOrLink) {
            // The whole new file holds the name: the old one aside is no longer needed.
            if (Sys().Unlinkat(folder, aside.aside.c_str(), 0) != 0) settled = false;
        }
        // Else something holds the name that may not be the new file: the old one stays aside.
    }
    RollForward(folder, folder, "", notes, settled);
    for (const std::string& name : notes.temporaries) {
        if (!ours(folder, name) || !Removable(folder, name, folder, "", notes, settled)) continue;
        if (Sys().Unlinkat(folder, name.c_str(), 0) != 0) settled = false;
    }
    for (const auto& [label, own] : notes.own) {
        // A rename that failed leaves the folder under its name before; one that was done
        // leaves nothing there.
        std::string name = own.current.empty() ? label : own.current;
        if (!own.pending.empty() && KindOf(folder, name) != Kind::Folder) name = own.pending;
        const UniqueFd inside(FolderHandles::OpenChild(folder, name.c_str()));
        if (!inside) {
            if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) settled = false;
            continue;
        }
        if (list) ListFolder(inside.get());
        RollForward(inside.get(), folder, label, notes, settled);
        for (const std::string& temporary : own.inside) {
            if (!ours(inside.get(), temporary) ||
                !Removable(inside.get(), temporary, folder, label, notes, settled)) {
                continue;
            }
            if (Sys().Unlinkat(inside.get(), temporary.c_str(), 0) != 0) settled = false;
        }
        // What else is in it is someone else's: then the folder stays.
        if (Sys().Unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY &&
            errno != EEXIST && errno != ENOENT) {
            settled = false;
        }
    }
    return settled;
}

// The notes of the unlocked journal `fd` about the folders below `root`, done; what cannot be
// settled now is written back.
void ClearUpJournal(int runs, const std::string& name, int fd, int root,
                    const std::string& canonicalRoot) {
    std::string text;
    if (!ReadAll(fd, text)) return;
    const std::optional<Journal> journal = Parse(text);
    if (!journal) {
        ::unlinkat(runs, name.c_str(), 0);  // nothing in it can be told any more
        return;
    }
    if (journal->root != canonicalRoot) return;
    std::map<std::string, FolderNotes> byFolder;
    for (const Record& record : journal->records) byFolder[record.folder].Add(record);

    std::vector<const Record*> unsettled;
    for (const auto& [relative, notes] : byFolder) {
        bool gone = false;
        const UniqueFd folder = OpenBelow(root, relative, gone);
        bool settled = gone;
        // Where another run has the folder open, what is in it is left for a later run.
        if (folder && ::flock(folder.get(), LOCK_EX | LOCK_NB) == 0) {
            settled = ClearUp(folder.get(), notes,
                              ListsBeforeLookingUp(path::Join(canonicalRoot, relative)));
        }
        if (!settled) unsettled.insert(unsettled.end(), notes.records.begin(), notes.records.end());
    }
    if (unsettled.empty()) {
        ::unlinkat(runs, name.c_str(), 0);
        return;
    }
    const std::string rest = Serialise(journal->root, unsettled);
    if (::ftruncate(fd, 0) == 0) (void)io::WriteFull(fd, rest.data(), rest.size(), 0);
}

// Holds the lock that lets one run at a time clear up after killed runs. Gives up after a few
// seconds, should a run clearing up hang on a disk that stopped answering.
UniqueFd LockClearingUp(int runs) {
    UniqueFd lock(::openat(runs, "lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return lock;
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno != EWOULDBLOCK) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

}  // namespace

std::string JournalFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return path::Join(state, "haldrin/runs");
    const char* home = std::getenv("HOME");
    std::string base = home != nullptr && home[0] == '/' ? home : "";
    if (base.empty()) {
        // getpwuid_r: two runs at once may both get here, and getpwuid's entry is shared.
        const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd entry{};
        passwd* user = nullptr;
        while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &user) == ERANGE) {
            buffer.resize(buffer.size() * 2);
        }
        if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/') return "";
        base = user->pw_dir;
    }
    return path::Join(base, ".local/state/haldrin/runs");
}

RunJournal::RunJournal(std::string destination)
    : destination_(std::move(destination)), runs_(JournalFolder()) {}

RunJournal::~RunJournal() {
    if (!fd_) return;
    if (!keep_) ::unlinkat(folder_.get(), name_.c_str(), 0);
}

bool RunJournal::Open() {
    if (fd_) return true;
    if (failed_) return false;
    failed_ = true;
    const std::string root = path::RealPath(destination_).value_or("");
    if (root.empty() || runs_.empty() || !MakeFolders(runs_)) return false;
    folder_ = UniqueFd(::open(runs_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_) return false;
    std::string header;
    Append(header, kHeader);
    Append(header, root);
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string name = RandomName();
        const std::string unfinished = name + std::string(kUnfinished);
        UniqueFd fd(::openat(folder_.get(), unfinished.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            return false;
        }
        // A run clearing up meanwhile may have taken it for a killed run's and removed it.
        struct stat st {};
        if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0 || st.st_nlink == 0 ||
            !io::WriteFull(fd.get(), header.data(), header.size())) {
            ::unlinkat(folder_.get(), unfinished.c_str(), 0);
            continue;
        }
        const std::string journal = name + std::string(kSuffix);
        if (::renameat2(folder_.get(), unfinished.c_str(), folder_.get(), journal.c_str(),
                        RENAME_NOREPLACE) != 0) {
            ::unlinkat(folder_.get(), unfinished.c_str(), 0);
            continue;
        }
        fd_ = std::move(fd);
        name_ = journal;
        failed_ = false;
        return true;
    }
    return false;
}

void RunJournal::Note(char kind, std::string_view folder, std::string_view a, std::string_view b,
                      bool durable) {
    if (!folder.starts_with(destination_)) return;
    std::string record;
    record.reserve(folder.size() - destination_.size() + a.size() + b.size() + 6);
    Append(record, std::string_view(&kind, 1));
    Append(record, folder.substr(destination_.size()));
    Append(record, a);
    Append(record, b);
    const std::lock_guard lock(mutex_);
    if (!Open()) return;
    // One write, appended whole: a kill cannot cut it short.
    if (!io::WriteFull(fd_.get(), record.data(), record.size())) failed_ = true;
    if (durable && !failed_) FlushLocked();
}

bool RunJournal::FlushLocked() {
    // The first time, the journal's name too: its folder holds it.
    if (Sys().Fsync(fd_.get()) != 0 || (!named_ && Sys().Fsync(folder_.get()) != 0)) {
        failed_ = true;
        return false;
    }
    named_ = true;
    return true;
}

// The first batch for a folder is as many as it may get (where the run knows) but small where
// that is not known (most folders receive a few files), each next one twice the last, up to
// kMostAhead: a flush of the journal for every 64 temporaries in a folder of many.
constexpr std::size_t kFirstAhead = 4;
constexpr std::size_t kMostAhead = 64;

std::string RunJournal::NameAhead(std::string_view folder, std::string_view label,
                                  const std::function<std::string()>& fresh, std::size_t expected) {
    if (!folder.starts_with(destination_)) return fresh();
    std::string key(folder);
    key += '\0';
    key += label;
    const std::lock_guard lock(mutex_);
    if (!Open()) return fresh();
    auto found = ahead_.find(key);
    if (found == ahead_.end()) found = ahead_.emplace(std::move(key), Ahead{}).first;
    Ahead& ahead = found->second;
    if (ahead.names.empty()) {
        const std::size_t first = std::clamp(expected, kFirstAhead, kMostAhead);
        ahead.batch = std::min(kMostAhead, ahead.batch == 0 ? first : ahead.batch * 2);
        std::string records;
        for (std::size_t i = 0; i < ahead.batch; ++i) {
            ahead.names.push_back(fresh());
            Append(records, std::string_view(&kMade, 1));
            Append(records, folder.substr(destination_.size()));
            Append(records, label);
            Append(records, ahead.names.back());
        }
        // One write, appended whole; then on the device before any of them is used. Where the
        // flush fails they are noted still: a kill of the run finds them.
        if (!io::WriteFull(fd_.get(), records.data(), records.size())) {
            failed_ = true;
            ahead.names.clear();
            return fresh();
        }
        FlushLocked();
    }
    std::string name = std::move(ahead.names.back());
    ahead.names.pop_back();
    return name;
}

void RunJournal::WillBecome(const std::vector<Becoming>& renames) {
    std::string records;
    for (const Becoming& rename : renames) {
        if (!rename.folder.starts_with(destination_)) continue;
        Append(records, std::string_view(&kBecoming, 1));
        Append(records, std::string_view(rename.folder).substr(destination_.size()));
        Append(records, rename.label.empty() ? rename.temp : rename.label + "/" + rename.temp);
        Append(records, rename.name);
    }
    if (records.empty()) return;
    const std::lock_guard lock(mutex_);
    if (!Open()) return;
    if (!io::WriteFull(fd_.get(), records.data(), records.size())) {
        failed_ = true;
        return;
    }
    FlushLocked();
}

bool RunJournal::MakingPlaceholders(const std::vector<Placeholder>& placeholders) {
    std::string records;
    for (const Placeholder& one : placeholders) {
        if (!one.folder.starts_with(destination_)) return false;
        Append(records, std::string_view(&kMade, 1));
        Append(records, std::string_view(one.folder).substr(destination_.size()));
        Append(records, one.label);
        Append(records, one.name);
    }
    if (records.empty()) return true;
    const std::lock_guard lock(mutex_);
    if (!Open()) return false;
    if (!io::WriteFull(fd_.get(), records.data(), records.size())) {
        failed_ = true;
        return false;
    }
    return FlushLocked();
}

void RunJournal::NotMade(std::string_view folder, std::string_view label, std::string_view name) {
    Note(kNotMade, folder, label, name);
}
void RunJournal::MakingFolder(std::string_view folder, std::string_view label) {
    Note(kMadeFolder, folder, label, "", true);
}
void RunJournal::NotMadeFolder(std::string_view folder, std::string_view label) {
    Note(kNotMade, folder, label, "");
}
void RunJournal::RenamingFolder(std::string_view folder, std::string_view label,
                                std::string_view to) {
    Note(kRenamingFolder, folder, label, to, true);
}
void RunJournal::RenamedFolder(std::string_view folder, std::string_view label,
                               std::string_view to) {
    Note(kRenamedFolder, folder, label, to);
}
void RunJournal::MovingAside(std::string_view folder, std::string_view name,
                             std::string_view aside) {
    Note(kMovingAside, folder, name, aside);
}
void RunJournal::NotMovedAside(std::string_view folder, std::string_view name,
                               std::string_view aside) {
    Note(kNotMovedAside, folder, name, aside);
}
void RunJournal::Replaced(std::string_view folder, std::string_view name, std::string_view aside) {
    Note(kReplaced, folder, name, aside);
}

void ClearUpAfterKilledRuns(const std::string& destination) noexcept {
    try {
        const std::string runs = JournalFolder();
        if (runs.empty() || path::HasNul(destination)) return;
        const UniqueFd folder(::open(runs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return;
        const auto journals = [&] {
            // Each listing reads the folder from its start: the descriptors share the offset.
            ::lseek(folder.get(), 0, SEEK_SET);
            std::vector<std::string> names;
            for (const DirEntry& entry : SortedEntries(folder.get(), runs)) {
                if (entry.type == EntryType::File &&
                    (EndsWith(entry.name, kSuffix) || EndsWith(entry.name, kUnfinished))) {
                    names.push_back(entry.name);
                }
            }
            return names;
        };
        if (journals().empty()) return;
        const UniqueFd lock = LockClearingUp(folder.get());
        if (!lock) return;
        const std::string canonicalRoot = path::RealPath(destination).value_or("");
        const UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (canonicalRoot.empty() || !root) return;
        for (const std::string& name : journals()) {
            const UniqueFd fd(
                ::openat(folder.get(), name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
            // A journal whose run still lives holds its lock.
            if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
            if (EndsWith(name, kUnfinished)) {
                ::unlinkat(folder.get(), name.c_str(), 0);
                continue;
            }
            ClearUpJournal(folder.get(), name, fd.get(), root.get(), canonicalRoot);
        }
    } catch (...) {
        // Left for a later run.
    }
}

}  // namespace haldrin::engine
