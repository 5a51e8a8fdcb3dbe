/*
 * Copies a tree in two phases. One thread first walks the source breadth first, making the
 * destination folders and queueing files and links; a pool of threads then claims batches of that
 * queue through an atomic counter. The folder and entry lists no longer change once the pool
 * starts, so the threads read them without a lock. The first error stops further batches and is
 * thrown after the threads are joined; otherwise a single file system flush ends the run.
 */
#include "Floor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "haldrin/base/UniqueFd.h"

namespace haldrin::bench {
namespace {

namespace fs = std::filesystem;

// Files handed to a thread at a time: consecutive files share a folder, so that the threads
// mostly create files in folders of their own instead of taking turns on one folder's lock.
constexpr std::size_t kFilesPerTake = 32;
// Allocated per thread, and only once that thread has a file to move by read/write.
constexpr std::size_t kBufferBytes = 1024 * 1024;
// copy_file_range moves at most this much a call; the loop ends when it returns 0.
constexpr std::size_t kRangeBytes = std::size_t{1} << 30;
// With the write-back started early: after every piece of this much, as the engine does.
constexpr off_t kWriteBackPiece = off_t{16} << 20;

// Both descriptors stay open for the whole run, so that entries can be opened by name relative to
// them without resolving the full path again.
struct Folder {
    std::size_t parent = 0;  // index into the folders; the root is its own parent
    std::string name;        // empty for the root
    UniqueFd source;
    UniqueFd dest;
};

// Refers to its folder by index, because the folder list may reallocate while the listing still
// adds to it.
struct Entry {
    std::size_t folder;
    std::string name;
    bool link;
};

// Takes the error number as an argument so that a caller can report one it saved before a later
// call, as List does around closedir.
[[noreturn]] void Fail(const std::string& what, const fs::path& path, int err) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(err));
}

// Good for one Run: the lists and the batch counter are not reset afterwards.
class FloorRun {
  public:
    FloorRun(fs::path source, fs::path dest, const FloorOptions& options)
        : sourceRoot_(std::move(source)), destRoot_(std::move(dest)), options_(options) {}

    void Run() {
        RaiseOpenFileLimit();
        Folder root;
        root.source = OpenFolder(AT_FDCWD, sourceRoot_.c_str(), sourceRoot_);
        root.dest = OpenFolder(AT_FDCWD, destRoot_.c_str(), destRoot_);
        // The root must be index 0: PathOf stops climbing there, and the flush uses the first
        // folder's descriptor.
        folders_.push_back(std::move(root));
        // Every folder is listed and made before any file is copied; folders_ grows as the
        // listing finds more of them.
        for (std::size_t i = 0; i < folders_.size(); ++i) List(i);
        CopyFiles();
        // Flushes the whole file system that holds the destination, in place of a sync per file.
        if (::syncfs(folders_.front().dest.get()) != 0) Fail("cannot flush", destRoot_, errno);
    }

  private:
    // Each folder costs two descriptors, so 344 folders and the root hold 690. The raise is an
    // attempt: if it fails, the run goes on under the old limit and an open that exceeds it
    // reports the error.
    static void RaiseOpenFileLimit() {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }

    // `at` and `name` locate the folder; `path` serves only the error message. O_DIRECTORY makes
    // anything but a folder fail here.
    static UniqueFd OpenFolder(int at, const char* name, const fs::path& path) {
        UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) Fail("cannot open the folder", path, errno);
        return fd;
    }

    fs::path SourcePath(std::size_t folder, const std::string& name) const {
        return PathOf(sourceRoot_, folder) / name;
    }
    fs::path DestPath(std::size_t folder, const std::string& name) const {
        return PathOf(destRoot_, folder) / name;
    }
    // Collects names from the folder up to the root, then appends them in reverse: for a/b it
    // gathers b, a and returns root/a/b. Index 0 returns the root itself.
    fs::path PathOf(const fs::path& root, std::size_t folder) const {
        std::vector<const std::string*> names;
        for (std::size_t f = folder; f != 0; f = folders_[f].parent)
            names.push_back(&folders_[f].name);
        fs::path path = root;
        for (auto it = names.rbegin(); it != names.rend(); ++it) path /= **it;
        return path;
    }

    // Lists folder `index`: its folders are made at the destination and queued for listing,
    // its files and links queued for the threads.
    void List(std::size_t index) {
        // Kept as a plain number, since adding a subfolder below may reallocate folders_ and leave
        // a reference into it dangling.
        const int sourceFd = folders_[index].source.get();
        // closedir closes the descriptor the stream was given, so the stream gets a duplicate and
        // the folder's own stays open for the copying. A failed dup surfaces as a failed
        // fdopendir.
        DIR* dir = ::fdopendir(::dup(sourceFd));
        if (dir == nullptr) Fail("cannot list", PathOf(sourceRoot_, index), errno);
        std::vector<std::pair<std::string, unsigned char>> found;
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared again after each entry because storing the name may change it.
        errno = 0;
        while (const dirent* d = ::readdir(dir)) {
            const std::string name = d->d_name;
            if (name != "." && name != "..") found.emplace_back(name, d->d_type);
            errno = 0;
        }
        const int err = errno;
        ::closedir(dir);
        if (err != 0) Fail("cannot list", PathOf(sourceRoot_, index), err);
        for (auto& [name, type] : found) {
            // Some file systems do not report a type in the listing. The link itself is examined,
            // not its target, so that a link to a folder is not walked into.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(sourceFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    Fail("cannot read", SourcePath(index, name), errno);
                }
                // DT_FIFO stands here for every remaining kind, which the last branch below
                // rejects.
                type = S_ISDIR(st.st_mode)   ? DT_DIR
                       : S_ISREG(st.st_mode) ? DT_REG
                       : S_ISLNK(st.st_mode) ? DT_LNK
                                             : DT_FIFO;
            }
            if (type == DT_DIR) {
                const int destFd = folders_[index].dest.get();
                // A folder that exists already is reused. If the name belongs to a regular file,
                // opening it as a folder below fails.
                if (::mkdirat(destFd, name.c_str(), 0755) != 0 && errno != EEXIST) {
                    Fail("cannot create the folder", DestPath(index, name), errno);
                }
                Folder sub;
                sub.parent = index;
                sub.source = OpenFolder(sourceFd, name.c_str(), SourcePath(index, name));
                sub.dest = OpenFolder(destFd, name.c_str(), DestPath(index, name));
                // Moved last, because both opens and their paths still need the name.
                sub.name = std::move(name);
                folders_.push_back(std::move(sub));
            } else if (type == DT_REG || type == DT_LNK) {
                // Queued folder by folder, which is what gives a batch neighbours from the same
                // folder.
                entries_.push_back({index, std::move(name), type == DT_LNK});
            } else {
                throw std::runtime_error("the floor copies no special file: " +
                                         SourcePath(index, name).string());
            }
        }
    }

    // Zero threads count as one. The calling thread only waits, and reads firstError_ without the
    // lock because the joins come first.
    void CopyFiles() {
        const unsigned threads = std::max(1U, options_.threads);
        std::vector<std::thread> pool;
        pool.reserve(threads);
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back([this] { Work(); });
        for (auto& thread : pool) thread.join();
        if (firstError_) throw std::runtime_error(*firstError_);
    }

    // Catches here because an exception that leaves a thread's function ends the process. After a
    // failure elsewhere, a thread still finishes the batch it holds, then stops.
    void Work() {
        std::vector<char> buffer;
        try {
            while (!failed_.load(std::memory_order_relaxed)) {
                // Hands out each range once. With 70 entries the takes are 0 to 31, 32 to 63 and
                // 64 to 69; later takes start past the end and return.
                const std::size_t from = next_.fetch_add(kFilesPerTake);
                if (from >= entries_.size()) return;
                const std::size_t to = std::min(entries_.size(), from + kFilesPerTake);
                for (std::size_t i = from; i < to; ++i) Copy(entries_[i], buffer);
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(errorMutex_);
            // Later errors are dropped, so the report names the one recorded first.
            if (!firstError_) firstError_ = e.what();
            failed_ = true;
        }
    }

    void Copy(const Entry& e, std::vector<char>& buffer) {
        const Folder& folder = folders_[e.folder];
        if (e.link) {
            std::vector<char> target(4096);
            const ssize_t n =
                ::readlinkat(folder.source.get(), e.name.c_str(), target.data(), target.size());
            if (n < 0) Fail("cannot read the link", SourcePath(e.folder, e.name), errno);
            // readlinkat adds no terminating null, so the length comes from its result.
            const std::string to(target.data(), static_cast<std::size_t>(n));
            // Fails if the name exists, unlike a regular file, which is truncated.
            if (::symlinkat(to.c_str(), folder.dest.get(), e.name.c_str()) != 0) {
                Fail("cannot create the link", DestPath(e.folder, e.name), errno);
            }
            return;
        }
        const UniqueFd in(::openat(folder.source.get(), e.name.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) Fail("cannot open", SourcePath(e.folder, e.name), errno);
        UniqueFd out(::openat(folder.dest.get(), e.name.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out) Fail("cannot create", DestPath(e.folder, e.name), errno);
        // One refusal turns the kernel copy off for later files of the run. Several threads may
        // meet it at once, which merely stores the same value again. The refused file has nothing
        // written, so the loop below copies it from the start.
        if (options_.method == FloorMethod::kCopyFileRange &&
            !kernelRefusesRanges_.load(std::memory_order_relaxed)) {
            if (CopyRanges(in.get(), out.get(), e)) {
                Close(out, e);
                return;
            }
            kernelRefusesRanges_ = true;
        }
        if (buffer.empty()) buffer.resize(kBufferBytes);
        // startedTo marks how far write-back has been requested. With full reads, a 40 MiB file
        // requests 16 MiB twice in the loop and the last 8 MiB after it.
        off_t written = 0, startedTo = 0;
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                Fail("cannot read", SourcePath(e.folder, e.name), errno);
            }
            if (n == 0) break;
            // A write may take fewer bytes than asked, so the rest of the buffer is offered again.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w =
                    ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    Fail("cannot write", DestPath(e.folder, e.name), errno);
                }
                done += w;
            }
            written += n;
            if (written - startedTo >= kWriteBackPiece) {
                StartWriteBack(out.get(), startedTo, written - startedTo, e);
                startedTo = written;
            }
        }
        if (written > startedTo) StartWriteBack(out.get(), startedTo, written - startedTo, e);
        Close(out, e);
    }

    // Does nothing when the option is off, so callers need not check. It starts the writing
    // without waiting for it to finish. `bytes` must be above zero, since zero means up to the end
    // of the file to sync_file_range.
    void StartWriteBack(int out, off_t from, off_t bytes, const Entry& e) const {
        if (options_.startWriteBack &&
            ::sync_file_range(out, from, bytes, SYNC_FILE_RANGE_WRITE) != 0) {
            Fail("cannot start the write-back of", DestPath(e.folder, e.name), errno);
        }
    }

    // Closes explicitly so that an error reported at close fails the copy.
    void Close(UniqueFd& out, const Entry& e) const {
        if (out.close() != 0) Fail("cannot close", DestPath(e.folder, e.name), errno);
    }

    // The kernel's copy of the whole file; false, with nothing written, where the kernel will
    // not copy between these two files.
    bool CopyRanges(int in, int out, const Entry& e) {
        // Smaller pieces with early write-back, because it can start only between calls; otherwise
        // as few calls as possible.
        const std::size_t piece =
            options_.startWriteBack ? static_cast<std::size_t>(kWriteBackPiece) : kRangeBytes;
        off_t written = 0;
        for (bool first = true;; first = false) {
            // Null offsets make the kernel use and advance the descriptors' own positions, so
            // `written` is needed only to place the write-back.
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, piece, 0);
            if (n > 0) {
                StartWriteBack(out, written, n, e);
                written += n;
                continue;
            }
            // The end of the source; an empty file gets here on the first call and counts as
            // copied.
            if (n == 0) return true;
            if (errno == EINTR) continue;
            // These codes mean a refusal only on the first call. Later, part of the file may be in
            // place, so they throw like other errors.
            if (first &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                return false;
            }
            Fail("cannot copy into", DestPath(e.folder, e.name), errno);
        }
    }

    const fs::path sourceRoot_;
    const fs::path destRoot_;
    const FloorOptions options_;
    std::vector<Folder> folders_;
    std::vector<Entry> entries_;
    // The first unclaimed entry; it runs past the end of entries_ once the threads are done.
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> kernelRefusesRanges_{false};
    std::atomic<bool> failed_{false};
    std::mutex errorMutex_;
    // Guarded by errorMutex_ while the threads run.
    std::optional<std::string> firstError_;
};

}  // namespace

const char* FloorMethodName(FloorMethod method) {
    return method == FloorMethod::kCopyFileRange ? "copy_file_range" : "read/write";
}

// After an exception, what was already copied stays at the destination.
void FloorCopy(const fs::path& source, const fs::path& dest, const FloorOptions& options) {
    FloorRun(source, dest, options).Run();
}

}  // namespace haldrin::bench
