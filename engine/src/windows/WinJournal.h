#pragma once

#include <mutex>
#include <string>

// What a copy run makes under temporary names, noted where it outlasts the run: a journal in
// %LOCALAPPDATA%\haldrin\runs. The run holds its journal open without sharing while it lives
// (the lock), and removes it when it ends with nothing of its own left behind; a journal that
// can be opened is a killed run's, and the next run into the same destination removes what it
// noted, and nothing else. Noting is one write without a flush: it outlasts a kill of the
// process.
namespace haldrin::engine::win {

class Journal {
  public:
    // `destinationKey`: the destination folder as ClearUpAfterKilledRuns compares it.
    explicit Journal(std::wstring destinationKey);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The temporary `path` (a file, link or folder) is about to be made.
    void Making(const std::wstring& path);
    // Something the run made could not be removed: the journal stays, as a killed run's.
    void Keep() noexcept;

  private:
    bool Open();

    const std::wstring destinationKey_;
    std::mutex mutex_;
    void* file_ = nullptr;  // the journal, once something is noted
    bool failed_ = false;   // no journal could be made: nothing is noted
    bool keep_ = false;
};

// %LOCALAPPDATA%\haldrin\runs (or under %USERPROFILE% where that is not set), "\\?\" form.
std::wstring JournalFolder();

// Removes what killed runs into the destination `destinationKey` left, as their journals say:
// only entries named like temporaries, inside that destination. Never throws.
void ClearUpAfterKilledRuns(const std::wstring& destinationKey) noexcept;

}  // namespace haldrin::engine::win
