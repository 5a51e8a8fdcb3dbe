// <windows.h> comes first: the engine's Windows headers use its types.
// clang-format off
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>
#undef CopyFile
// clang-format on

#include "WinWriting.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "../TemporaryName.h"
#include "WinFiles.h"
#include "WinJournal.h"
#include "WinText.h"
#include "haldrin/base/Failure.h"

namespace haldrin::engine::win {
namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr unsigned kMostWorkers = 8;

// Whether this user can make symbolic links in `folder`: one made and looked at, then removed.
// A link that the call reports made must be there, as a link.
bool CanMakeSymbolicLinks(const std::wstring& folder, win::Journal& journal) {
    const std::wstring probe = JoinPath(folder, win::Widen(RandomTemporaryName()));
    journal.Making(probe);
    if (!::CreateSymbolicLinkW(probe.c_str(), L"haldrin-link-probe",
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(probe.c_str());
    const bool made =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (attributes != INVALID_FILE_ATTRIBUTES && !::DeleteFileW(probe.c_str())) journal.Keep();
    return made;
}

// Puts the complete temporary open as `temporary` in place as `name` in the folder held as
// `folder` (`path` in failures). A read-only old file is replaced too (the copy replaces what it
// meets): its attribute is cleared for the rename and put back when the rename fails.
void PutInPlace(HANDLE temporary, HANDLE folder, const std::wstring& name, bool replace,
                const std::wstring& path) {
    if (RenameIn(temporary, folder, name, replace)) return;
    DWORD error = ::GetLastError();
    if (!replace || error != ERROR_ACCESS_DENIED) ThrowError("put in place", path, error);
    DWORD openError = 0;
    Handle old = OpenIn(folder, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                        FILE_OPEN, FILE_OPEN_REPARSE_POINT, openError);
    FILE_BASIC_INFO basic{};
    if (old && ::GetFileInformationByHandleEx(old.get(), FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetAttributes(old.get(), basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        if (RenameIn(temporary, folder, name, replace)) return;
        error = ::GetLastError();
        SetAttributes(old.get(), basic.FileAttributes);
    }
    ThrowError("put in place", path, error);
}

// Removes the temporary open as `temporary`, through its handle.
void RemoveTemporary(HANDLE temporary, win::Journal& journal) {
    SetAttributes(temporary, FILE_ATTRIBUTE_NORMAL);
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(temporary, FileDispositionInfo, &disposition,
                                      sizeof disposition)) {
        journal.Keep();
    }
}

class Writer {
  public:
    Writer(Plan& plan, win::Journal& journal) : plan_(plan), journal_(journal) {}

    void CopyFile(const PlanItem& item, std::span<char> buffer) {
        const PlanFolder& folder = plan_.folders[item.folder];
        const bool replace = item.replaces || plan_.overwrite;
        if (item.link) {
            CopyLink(item, folder, replace);
            return;
        }
        Handle source(::CreateFileW(item.source.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!source) ThrowLastError("read", item.source);
        auto [temporaryPath, temporary] =
            MakeTemporary(folder, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY);
        try {
            WriteContents(item, source.get(), temporary.get(), temporaryPath, buffer);
            // Archive set, as on every file with new contents, so that backups take it.
            SetBasic(temporary.get(), item.lastWrite,
                     (item.attributes & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE, temporaryPath);
            if (!::FlushFileBuffers(temporary.get())) ThrowLastError("write", temporaryPath);
            PutInPlace(temporary.get(), folder.handle.get(), NameIn(item.destination), replace,
                       item.destination);
        } catch (...) {
            RemoveTemporary(temporary.get(), journal_);
            throw;
        }
    }

  private:
    // A fresh temporary in `folder`, open for writing, reading and removing, shared with no one.
    std::pair<std::wstring, Handle> MakeTemporary(const PlanFolder& folder, ULONG options) {
        for (int attempt = 0;; ++attempt) {
            const std::wstring name = win::Widen(RandomTemporaryName());
            std::wstring path = JoinPath(folder.destination, name);
            journal_.Making(path);
            DWORD error = 0;
            Handle file = OpenIn(folder.handle.get(), name,
                                 GENERIC_READ | GENERIC_WRITE | DELETE | FILE_WRITE_ATTRIBUTES, 0,
                                 FILE_CREATE, options, error);
            if (file) return {std::move(path), std::move(file)};
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
                ThrowError("write", path, error);
            }
            if (attempt == 16) ThrowError("write", path, error);
        }
    }

    void WriteContents(const PlanItem& item, HANDLE source, HANDLE temporary,
                       const std::wstring& temporaryPath, std::span<char> buffer) {
        if (item.size > 0) {
            FILE_ALLOCATION_INFO allocation{};
            allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(item.size);
            ::SetFileInformationByHandle(temporary, FileAllocationInfo, &allocation,
                                         sizeof allocation);
        }
        std::uint64_t total = 0;
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                            nullptr)) {
                ThrowLastError("read", item.source);
            }
            if (got == 0) break;
            total += got;
            for (DWORD done = 0; done < got;) {
                DWORD wrote = 0;
                if (!::WriteFile(temporary, buffer.data() + done, got - done, &wrote, nullptr) ||
                    wrote == 0) {
                    ThrowLastError("write", temporaryPath);
                }
                done += wrote;
            }
        }
        BY_HANDLE_FILE_INFORMATION after{};
        if (!::GetFileInformationByHandle(source, &after)) ThrowLastError("read", item.source);
        const LONGLONG lastWrite = static_cast<LONGLONG>(
            Combine(after.ftLastWriteTime.dwHighDateTime, after.ftLastWriteTime.dwLowDateTime));
        if (total != item.size || Combine(after.nFileSizeHigh, after.nFileSizeLow) != item.size ||
            lastWrite != item.lastWrite.QuadPart) {
            throw Failure("copy", win::ShownPath(item.source),
                          "the file changed while it was copied");
        }
        LARGE_INTEGER written{};
        if (!::GetFileSizeEx(temporary, &written) ||
            static_cast<std::uint64_t>(written.QuadPart) != item.size) {
            throw Failure("write", win::ShownPath(temporaryPath),
                          "the disk does not hold the file's size as written");
        }
    }

    void CopyLink(const PlanItem& item, const PlanFolder& folder, bool replace) {
        const bool symbolic = ReparseTag(item.reparse) == IO_REPARSE_TAG_SYMLINK;
        std::wstring temporaryPath;
        Handle temporary;
        if (symbolic) {
            // CreateSymbolicLinkW takes a path only: the link is then opened from the folder's
            // handle, so that one made elsewhere (the folder swapped meanwhile) is never put in
            // place.
            const std::wstring name = win::Widen(RandomTemporaryName());
            temporaryPath = JoinPath(folder.destination, name);
            journal_.Making(temporaryPath);
            const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                                (item.linkToFolder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
            if (!::CreateSymbolicLinkW(temporaryPath.c_str(),
                                       SymbolicLinkTarget(item.reparse, item.source).c_str(),
                                       flags)) {
                ThrowLastError("make the link", temporaryPath);
            }
            DWORD error = 0;
            temporary = OpenIn(folder.handle.get(), name,
                               DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, FILE_OPEN,
                               FILE_OPEN_REPARSE_POINT, error);
            if (!temporary) ThrowError("make the link", temporaryPath, error);
        } else {
            // A junction: any user may make one, as an empty folder with the same data.
            auto made = MakeTemporary(folder, FILE_DIRECTORY_FILE);
            temporaryPath = std::move(made.first);
            temporary = std::move(made.second);
        }
        try {
            DWORD unused = 0;
            if (!symbolic && !::DeviceIoControl(temporary.get(), FSCTL_SET_REPARSE_POINT,
                                                const_cast<unsigned char*>(item.reparse.data()),
                                                static_cast<DWORD>(item.reparse.size()), nullptr, 0,
                                                &unused, nullptr)) {
                ThrowLastError("make the link", temporaryPath);
            }
            PutInPlace(temporary.get(), folder.handle.get(), NameIn(item.destination), replace,
                       item.destination);
        } catch (...) {
            RemoveTemporary(temporary.get(), journal_);
            throw;
        }
    }

    Plan& plan_;
    win::Journal& journal_;
};

// Makes or opens every destination folder of the plan, each from its parent's handle, and holds
// it until the run ends: a folder that is not the one planned (replaced, or a link now) fails
// the run.
void HoldFolders(Plan& plan) {
    for (std::size_t i = 0; i < plan.folders.size(); ++i) {
        PlanFolder& folder = plan.folders[i];
        if (i == 0) {
            folder.handle = HoldFolder(plan.destinationPath);
            if (!folder.handle) ThrowLastError("open the folder", plan.destinationPath);
        } else {
            constexpr ACCESS_MASK kAccess = GENERIC_READ | GENERIC_WRITE;
            constexpr ULONG kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
            constexpr ULONG kOptions = FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
            const HANDLE parent = plan.folders[folder.parent].handle.get();
            const std::wstring name = NameIn(folder.destination);
            DWORD error = 0;
            if (!folder.existed) {
                folder.handle = OpenIn(parent, name, kAccess, kShare, FILE_CREATE, kOptions, error);
            }
            if (!folder.handle) {
                // Merged, or made by another run meanwhile.
                folder.handle = OpenIn(parent, name, kAccess, kShare, FILE_OPEN, kOptions, error);
            }
            if (!folder.handle) ThrowError("make the folder", folder.destination, error);
        }
        FILE_BASIC_INFO basic{};
        if (!::GetFileInformationByHandleEx(folder.handle.get(), FileBasicInfo, &basic,
                                            sizeof basic) ||
            !IsFolder(basic.FileAttributes)) {
            throw Failure("copy into", win::ShownPath(folder.destination),
                          "it is no longer a folder");
        }
        const FileId id = RequireId(folder.handle.get(), folder.destination);
        if (folder.existed && id != folder.id) {
            throw Failure("copy into", win::ShownPath(folder.destination),
                          "the folder was moved or replaced during the copy");
        }
        folder.id = id;
        // A second pass (the files after the folders) must find the same folders again.
        folder.existed = true;
    }
}

// The CPUs this process may run on.
unsigned UsableCpus() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    return std::max(std::thread::hardware_concurrency(), 1u);
}

// As many workers as `wanted`, or with 0 as the CPUs this process may run on, at most
// kMostWorkers; never more than the files.
unsigned WorkersFor(std::size_t files, unsigned wanted) {
    unsigned count = wanted;
    if (count == 0) count = std::clamp(UsableCpus(), 1u, kMostWorkers);
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(count, files)));
}

// Runs `job(i, buffer)` for every i below `jobs` on `workers` threads (the caller's among them),
// each with a buffer of its own. At the first failure no further job is handed out; it is thrown
// once every worker is joined.
template <typename Job>
void InWorkers(std::size_t jobs, unsigned workers, const Job& job) {
    if (jobs == 0) return;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failureMutex;
    const auto work = [&] {
        // Page-aligned, as reads that bypass the cache need.
        void* memory =
            ::VirtualAlloc(nullptr, kBufferBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (memory == nullptr) {
            const std::lock_guard lock(failureMutex);
            if (!failure) {
                failure = std::make_exception_ptr(Failure("copy", "", "no memory for a buffer"));
            }
            failed = true;
            return;
        }
        const std::span<char> buffer(static_cast<char*>(memory), kBufferBytes);
        while (!failed.load()) {
            const std::size_t at = next.fetch_add(1);
            if (at >= jobs) break;
            try {
                job(at, buffer);
            } catch (...) {
                const std::lock_guard lock(failureMutex);
                if (!failure) failure = std::current_exception();
                failed = true;
            }
        }
        ::VirtualFree(memory, 0, MEM_RELEASE);
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

void CopyFiles(Plan& plan, const std::vector<std::size_t>& which, win::Journal& journal,
               const CopyOptions& options) {
    Writer writer(plan, journal);
    InWorkers(which.size(), WorkersFor(which.size(), options.threads),
              [&](std::size_t at, std::span<char> buffer) {
                  writer.CopyFile(plan.files[which[at]], buffer);
              });
}

// Reads all of `file` that fits into `buffer`, from where the last read ended; 0 at the end.
std::size_t ReadSome(HANDLE file, std::span<char> buffer, const std::wstring& path) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        ThrowLastError("read back", path);
    }
    return got;
}

// Reads the written file `item` again from the device, past the system's cache, and compares
// it with its source.
void ReadBackFile(const Plan& plan, const PlanItem& item, std::span<char> buffer) {
    DWORD error = 0;
    Handle written = OpenIn(plan.folders[item.folder].handle.get(), NameIn(item.destination),
                            GENERIC_READ, FILE_SHARE_READ, FILE_OPEN,
                            FILE_NON_DIRECTORY_FILE | FILE_NO_INTERMEDIATE_BUFFERING, error);
    if (!written) ThrowError("read back", item.destination, error);
    Handle source(::CreateFileW(item.source.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!source) ThrowLastError("read", item.source);
    const std::size_t half = buffer.size() / 2;
    const std::span<char> fromDisk = buffer.first(half);
    const std::span<char> fromSource = buffer.subspan(half);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t got = ReadSome(written.get(), fromDisk, item.destination);
        std::size_t have = 0;
        while (have < got) {
            const std::size_t more =
                ReadSome(source.get(), fromSource.subspan(have, got - have), item.source);
            if (more == 0) break;
            have += more;
        }
        if (have != got || std::memcmp(fromDisk.data(), fromSource.data(), got) != 0) {
            throw Failure("read back", win::ShownPath(item.destination),
                          "the disk does not hold what was written: it reads back different "
                          "from its source");
        }
        total += got;
        if (got < fromDisk.size()) break;
    }
    if (total != item.size) {
        throw Failure("read back", win::ShownPath(item.destination),
                      "the disk does not hold what was written: it reads back with another size");
    }
}

void ReadBack(const Plan& plan, const std::vector<std::size_t>& which, const CopyOptions& options) {
    const bool wanted = options.readBack == ReadBackOn::EveryDisk ||
                        (options.readBack == ReadBackOn::CarriedDisks && plan.volume.carried);
    if (!wanted) return;
    std::vector<std::size_t> files;
    for (const std::size_t i : which) {
        if (!plan.files[i].link) files.push_back(i);
    }
    InWorkers(files.size(), WorkersFor(files.size(), options.threads),
              [&](std::size_t at, std::span<char> buffer) {
                  ReadBackFile(plan, plan.files[files[at]], buffer);
              });
}

// Once filled, every copied folder gets its source's time and attributes; then every folder the
// run wrote into is flushed.
void FinishAndFlush(Plan& plan, bool folders) {
    if (folders) {
        for (std::size_t i = plan.folders.size(); i-- > 1;) {
            PlanFolder& folder = plan.folders[i];
            FILE_BASIC_INFO now{};
            ::GetFileInformationByHandleEx(folder.handle.get(), FileBasicInfo, &now, sizeof now);
            const DWORD attributes =
                (now.FileAttributes & ~kKeptAttributes) | (folder.attributes & kKeptAttributes);
            SetBasic(folder.handle.get(), folder.lastWrite, attributes, folder.destination);
        }
    }
    for (PlanFolder& folder : plan.folders) {
        if (!::FlushFileBuffers(folder.handle.get())) {
            ThrowLastError("flush the folder", folder.destination);
        }
    }
}

// The destination as given must still lead to the folder the run wrote into: else the user
// would look for the files where they are not.
void CheckDestinationStayed(const Plan& plan) {
    const std::wstring& given = plan.destinationPath;
    Handle now(::CreateFileW(given.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const std::optional<FileId> id = now ? IdOf(now.get()) : std::nullopt;
    if (!id || *id != plan.folders[0].id) {
        throw Failure("copy into", win::ShownPath(given),
                      "the destination was moved or replaced during the copy, so the copied "
                      "entries are not where it leads");
    }
}

}  // namespace

void Write(Plan& plan, bool folders, bool topFiles, const CopyOptions& options) {
    win::Journal journal(plan.folders[0].destination);
    if (plan.symbolicLinks && !CanMakeSymbolicLinks(plan.folders[0].destination, journal)) {
        throw Failure("copy the links into", win::ShownPath(plan.destinationPath),
                      "this user cannot make symbolic links there");
    }
    HoldFolders(plan);
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        const bool top = plan.files[i].folder == 0;
        if (top ? topFiles : folders) which.push_back(i);
    }
    CopyFiles(plan, which, journal, options);
    FinishAndFlush(plan, folders);
    ReadBack(plan, which, options);
    for (PlanFolder& folder : plan.folders) folder.handle.reset();
    CheckDestinationStayed(plan);
}

// Puts the file `temporary` in place as `destination` by path, written through to the disk; a
// read-only old file is replaced too.
void PutInPlaceByPath(const std::wstring& temporary, const std::wstring& destination) {
    constexpr DWORD kFlags = MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING;
    if (::MoveFileExW(temporary.c_str(), destination.c_str(), kFlags)) return;
    DWORD error = ::GetLastError();
    const DWORD old = ::GetFileAttributesW(destination.c_str());
    if (error == ERROR_ACCESS_DENIED && old != INVALID_FILE_ATTRIBUTES &&
        (old & FILE_ATTRIBUTE_READONLY) != 0 &&
        ::SetFileAttributesW(destination.c_str(), old & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        if (::MoveFileExW(temporary.c_str(), destination.c_str(), kFlags)) return;
        error = ::GetLastError();
        ::SetFileAttributesW(destination.c_str(), old);
    }
    ThrowError("put in place", destination, error);
}

}  // namespace haldrin::engine::win
