/*
 * Records folder trees as comparable states and finds the first difference between two trees. Walk
 * goes through one tree for ReadTree and LeftoverTemps, while Comparer goes down two trees
 * together and stops at the first thing that differs. Both ways get an entry's type, mode and time
 * from StateOf; ReadEntry then adds the bytes or the link target, whereas Comparer reads files
 * piece by piece. DiskHolds says how much of modes and times a comparison may expect the copy's
 * disk to keep.
 */
#include "TreeState.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <set>

#include "Entries.h"
#include "haldrin/base/Io.h"
#include "haldrin/base/UniqueFd.h"

namespace haldrin::testing {
namespace {

namespace fs = std::filesystem;

// What lies directly in `folder`, "." and ".." left out, in byte order.
std::vector<std::string> Names(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) ThrowSystemError("opendir", folder);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives no dependable order; sorting makes walks and the first difference reported the
    // same on each run.
    std::sort(names.begin(), names.end());
    return names;
}

// Visits a folder before what it holds, passing the path below `root` and the bare name. For a
// file b in folder a that is ("a", "a"), then ("a/b", "b"). An empty `relative` means the root,
// which is not visited itself.
void Walk(const std::string& root, const std::string& relative,
          const std::function<void(const std::string&, const std::string&)>& visit) {
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    for (const std::string& name : Names(folder)) {
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        visit(rel, name);
        // The kind is read after the visit, so `visit` must leave the entry in place. A symbolic
        // link to a folder is not a folder here and is not entered, which also keeps link cycles
        // out.
        if (S_ISDIR(LStat(root + "/" + rel).st_mode)) Walk(root, rel, visit);
    }
}

// The entry's kind, permission bits and time; not yet its bytes or target.
EntryState StateOf(const struct stat& st) {
    EntryState entry;
    entry.mtimeSec = st.st_mtim.tv_sec;
    entry.mtimeNsec = st.st_mtim.tv_nsec;
    // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file
    // type: 0100644 becomes 0644.
    entry.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
        entry.type = 'd';
    } else if (S_ISREG(st.st_mode)) {
        entry.type = 'f';
    } else if (S_ISLNK(st.st_mode)) {
        entry.type = 'l';
        // A link's own permission bits say nothing about access to its target, so they are kept
        // out of comparisons.
        entry.mode = 0;
    } else if (S_ISFIFO(st.st_mode)) {
        entry.type = 'p';
    } else if (S_ISSOCK(st.st_mode)) {
        entry.type = 's';
    }
    return entry;
}

const char* KindOf(char type) {
    switch (type) {
        case 'f':
            return "a file";
        case 'd':
            return "a folder";
        case 'l':
            return "a symbolic link";
        default:
            return "a special file";
    }
}

std::string Quote(const std::string& path) { return '"' + path + '"'; }

// Walks two trees side by side; the read buffers are made once, not per file.
class Comparer {
  public:
    explicit Comparer(const DiskHolds& holds) : holds_(holds) {}
    std::optional<std::string> Folder(const std::string& a, const std::string& b);

  private:
    std::optional<std::string> Entry(const std::string& a, const std::string& b);
    std::optional<std::string> SameBytes(const std::string& a, const std::string& b);
    bool SameTime(const EntryState& a, const EntryState& b) const;

    // One mebibyte for each side. SameBytes overwrites both buffers for each file, so one Comparer
    // must not be used by two threads at once.
    static constexpr std::size_t kChunk = 1 << 20;
    DiskHolds holds_;
    std::vector<char> bufferA_ = std::vector<char>(kChunk);
    std::vector<char> bufferB_ = std::vector<char>(kChunk);
};

// `a` is the source and `b` the copy, and the messages depend on that order. Names are checked
// both ways before any entry is opened, so a missing or extra name is reported ahead of differing
// contents. The two top folders' own modes are not compared.
std::optional<std::string> Comparer::Folder(const std::string& a, const std::string& b) {
    const std::vector<std::string> namesA = Names(a);
    const std::vector<std::string> namesB = Names(b);
    const std::set<std::string> inA(namesA.begin(), namesA.end());
    const std::set<std::string> inB(namesB.begin(), namesB.end());
    for (const auto& name : namesA) {
        if (!inB.count(name)) return Quote(b + "/" + name) + " is missing";
    }
    for (const auto& name : namesB) {
        if (!inA.count(name)) return Quote(b + "/" + name) + " is not in the source";
    }
    for (const auto& name : namesA) {
        if (auto d = Entry(a + "/" + name, b + "/" + name)) return d;
    }
    return std::nullopt;
}

// The checks run from cheap to costly: kind, mode, size and time come from stat, and bytes are
// read only when all of these agree.
std::optional<std::string> Comparer::Entry(const std::string& a, const std::string& b) {
    const struct stat sa = LStat(a);
    const struct stat sb = LStat(b);
    const EntryState ea = StateOf(sa);
    const EntryState eb = StateOf(sb);
    if (ea.type != eb.type) {
        return Quote(b) + " is " + KindOf(eb.type) + ", the source " + KindOf(ea.type);
    }
    if (holds_.modes && ea.mode != eb.mode) {
        char modes[64];
        std::snprintf(modes, sizeof modes, " has mode %04o, the source %04o",
                      static_cast<unsigned>(eb.mode), static_cast<unsigned>(ea.mode));
        return Quote(b) + modes;
    }
    // Returns before the time check: a folder's modification time changes whenever something is
    // created in it, so it is not compared.
    if (ea.type == 'd') return Folder(a, b);
    if (ea.type == 'l') {
        if (ReadLinkTarget(a) != ReadLinkTarget(b)) {
            return Quote(b) + " points elsewhere than " + Quote(a);
        }
        return std::nullopt;
    }
    // For pipes, sockets and other special files the kind and mode are all there is to compare;
    // opening a pipe could block.
    if (ea.type != 'f') return std::nullopt;
    if (sa.st_size != sb.st_size) return Quote(b) + " has another size than " + Quote(a);
    if (!SameTime(ea, eb)) return Quote(b) + " has another modification time than " + Quote(a);
    return SameBytes(a, b);
}

std::optional<std::string> Comparer::SameBytes(const std::string& a, const std::string& b) {
    // O_NOFOLLOW makes the open fail if the last part of the path has become a link since it was
    // looked at.
    const UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fa) ThrowSystemError("open", a);
    const UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fb) ThrowSystemError("open", b);
    for (;;) {
        // Comparing the counts below relies on a read coming back short only at the end of the
        // file; otherwise equal files could seem to differ.
        const ssize_t na = io::ReadFull(fa.get(), bufferA_.data(), kChunk);
        if (na < 0) ThrowSystemError("read", a);
        const ssize_t nb = io::ReadFull(fb.get(), bufferB_.data(), kChunk);
        if (nb < 0) ThrowSystemError("read", b);
        // The counts are compared first, so memcmp looks only at bytes that both reads delivered.
        if (na != nb ||
            std::memcmp(bufferA_.data(), bufferB_.data(), static_cast<std::size_t>(na)) != 0) {
            return Quote(b) + " holds other bytes than " + Quote(a);
        }
        // Both files ended together. A file of 1.5 MiB takes three rounds: 1048576 bytes, 524288,
        // then 0.
        if (na == 0) return std::nullopt;
    }
}

bool Comparer::SameTime(const EntryState& a, const EntryState& b) const {
    // A step of 0 or 1 asks for exactly equal times.
    if (holds_.mtimeStepNs <= 1) return a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec;
    // Whole nanoseconds in 64 bits reach beyond the year 2200.
    const auto ns = [](const EntryState& e) {
        return static_cast<std::int64_t>(e.mtimeSec) * 1'000'000'000 + e.mtimeNsec;
    };
    const std::int64_t apart = ns(a) > ns(b) ? ns(a) - ns(b) : ns(b) - ns(a);
    // Less than one step apart counts as equal. With a step of 1'000'000'000, a source at 10.9 s
    // and a copy at 10.0 s are 900'000'000 apart and pass; a full second does not.
    return apart < holds_.mtimeStepNs;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const EntryState& entry) {
    // std::oct stays in force on the stream, so it is set back to decimal before the time is
    // written.
    out << entry.type << " mode " << std::oct << entry.mode << std::dec << " mtime "
        << entry.mtimeSec << "." << entry.mtimeNsec << " ";
    // Longer contents are shown by their size only, to keep a failed test's message readable.
    if (entry.data.size() <= 64) return out << '"' << entry.data << '"';
    return out << entry.data.size() << " bytes";
}

EntryState ReadEntry(const std::string& path) {
    EntryState entry = StateOf(LStat(path));
    if (entry.type == 'f') entry.data = ReadFile(path);
    if (entry.type == 'l') entry.data = ReadLinkTarget(path);
    return entry;
}

// The keys are paths below `root`, so trees in different places can be compared directly. Each
// file's bytes are held in memory.
TreeState ReadTree(const std::string& root) {
    TreeState tree;
    Walk(root, "", [&](const std::string& rel, const std::string&) {
        tree[rel] = ReadEntry(root + "/" + rel);
    });
    return tree;
}

// Leaves out modes and times, so trees with the same names, contents and targets give the same
// text.
std::string DescribeTree(const TreeState& tree) {
    std::vector<std::string> lines;
    for (const auto& [relative, entry] : tree) {
        switch (entry.type) {
            case 'd':
                lines.push_back(relative + "/");
                break;
            case 'l':
                lines.push_back(relative + " -> " + entry.data);
                break;
            case 'f':
                lines.push_back(relative + "=" + entry.data);
                break;
            default:
                lines.push_back(relative + " (" + KindOf(entry.type) + ")");
                break;
        }
    }
    // Sorts the finished lines, endings included: "a.txt=x" comes before "a/", because '.' sorts
    // before '/'.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

std::string DescribeTree(const fs::path& folder) { return DescribeTree(ReadTree(folder)); }

bool ShortTemporaryName(const std::string& name) {
    // Two letters, six letters or digits and ".TMP" make 12, in either case: "hl3f9a0c.tmp"
    // passes. The length check also keeps the fixed positions below within the name.
    if (name.size() != 12) return false;
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.starts_with("HL") && upper.ends_with(".TMP") &&
           std::all_of(upper.begin() + 2, upper.begin() + 8,
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::vector<std::string> LeftoverTemps(const std::string& root) {
    std::vector<std::string> found;
    Walk(root, "", [&](const std::string& rel, const std::string& name) {
        // rfind from position 0 tests whether the name starts so. Only the bare name counts: files
        // in a matching folder are listed only if their own names match.
        if (name.rfind(".haldrin-", 0) == 0 || ShortTemporaryName(name)) found.push_back(rel);
    });
    return found;
}

std::optional<DiskHolds> DiskHoldsByName(std::string_view name) {
    if (name == "local") return DiskHolds{};
    // exFAT itself keeps 10 ms, but mount.exfat-fuse writes whole seconds.
    if (name == "exfat") return DiskHolds{"exfat", false, 1'000'000'000};
    // NTFS counts time in units of 100 nanoseconds.
    if (name == "ntfs") return DiskHolds{"ntfs", false, 100};
    // An unknown name is told apart from "local", which gives the default values.
    return std::nullopt;
}

std::optional<std::string> FirstDifference(const fs::path& original, const fs::path& copy,
                                           const DiskHolds& holds) {
    // An error while reading is returned as a difference, so an empty result means that the
    // comparison ran to its end.
    try {
        return Comparer(holds).Folder(original, copy);
    } catch (const std::exception& e) {
        return std::string("cannot compare: ") + e.what();
    }
}

}  // namespace haldrin::testing
