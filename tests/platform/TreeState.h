#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// Small helpers for tests over real temporary trees.
namespace haldrin::platform_tests {

// One entry as a copy must reproduce it.
struct EntryState {
    char type = '?';  // 'd' folder, 'f' file, 'l' link, 'p' FIFO, 's' socket, '?' other
    mode_t mode = 0;  // permission bits (links: 0)
    long long mtimeSec = 0;
    long mtimeNsec = 0;
    std::string data;  // a file's bytes or a link's target

    bool operator==(const EntryState&) const = default;
};
std::ostream& operator<<(std::ostream& out, const EntryState& entry);

// A fresh folder under `base`, removed with all in it at the end; path() is empty when it could
// not be made.
class ScratchFolder {
  public:
    explicit ScratchFolder(const std::string& base);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const noexcept { return path_; }

  private:
    std::string path_;
};

// `from` bind-mounted onto `onto` for the life of the object; mounted() is false where this
// process may not mount.
class BindMount {
  public:
    BindMount(const std::string& from, const std::string& onto);
    ~BindMount();
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const noexcept { return mounted_; }

  private:
    std::string onto_;
    bool mounted_ = false;
};

// Every entry under `root` by its relative path, read with lstat (links are not followed).
using TreeState = std::map<std::string, EntryState>;
TreeState ReadTree(const std::string& root);
EntryState ReadEntry(const std::string& path);

// The relative paths of every entry under `root` whose name starts with ".haldrin-".
std::vector<std::string> LeftoverTemps(const std::string& root);

// Creates (or replaces in place) the file holding exactly `contents`, with exactly `mode`.
void MakeFile(const std::string& path, const std::string& contents, mode_t mode = 0644);
void MakeFolder(const std::string& path, mode_t mode = 0755);
void MakeLink(const std::string& target, const std::string& path);
void MakeFifo(const std::string& path);
void MakeSocket(const std::string& path);
// Sets the access and modification time of the entry itself (a link is not followed).
void SetTime(const std::string& path, long long seconds, long nanoseconds = 0);
void SetMode(const std::string& path, mode_t mode);
void SetOwner(const std::string& path, uid_t owner, gid_t group);

struct stat LStat(const std::string& path);
// Whether `path` names an entry, without following a link.
bool Exists(const std::string& path);
std::string ReadFile(const std::string& path);

// The unprivileged account the tests take a permission refusal from.
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

struct ChildOutcome {
    bool threw = false;
    std::string message;  // what() of the exception
    int error = 0;        // the Failure's system error code, 0 if none
    int signal = 0;       // the signal that ended the child, with ChildSetup::mayBeKilled
};

// What a child process is given before it runs its body.
struct ChildSetup {
    // Runs as the unprivileged account (when root), so that the permission bits apply.
    bool unprivileged = false;
    // The size no file may be written beyond (EFBIG), to make a write fail half-way.
    rlim_t fileSizeLimit = RLIM_INFINITY;
    rlim_t openFilesLimit = RLIM_INFINITY;
    // A child ended by a signal is reported in ChildOutcome::signal instead of failing.
    bool mayBeKilled = false;
};

// Runs `body` in a child process set up as asked. An exception is reported, not propagated.
ChildOutcome RunInChild(const ChildSetup& setup, const std::function<void()>& body);

// The number of threads the process has now.
int ThreadCount();

}  // namespace haldrin::platform_tests
