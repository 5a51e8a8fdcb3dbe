#pragma once

#include <memory>
#include <vector>

// How exFAT and NTFS tell names apart: each UTF-16 unit of a name is put through the volume's
// own up-case table (kept on the volume by the tool that formatted it), and two names that come
// out the same are one entry. This is not Unicode's case folding: on exFAT the Kelvin sign K
// stays itself while k becomes K, so the two are two names there.
namespace haldrin::engine {

class UpCaseTable {
  public:
    // `capitals[u]` is the capital of the UTF-16 unit u; 0x10000 of them.
    explicit UpCaseTable(std::vector<char16_t> capitals);

    char16_t Upper(char16_t unit) const noexcept { return capitals_[unit]; }
    bool operator==(const UpCaseTable& other) const noexcept {
        return capitals_ == other.capitals_;
    }

  private:
    std::vector<char16_t> capitals_;
};

// The table mkfs.exfat writes (the one Windows writes and the exFAT description recommends).
std::shared_ptr<const UpCaseTable> ExFatStandardUpCase();
// The table mkntfs writes (Windows' own).
std::shared_ptr<const UpCaseTable> NtfsStandardUpCase();

// The up-case table of the exFAT or NTFS volume on the device open as `deviceFd`, read from its
// root folder's up-case entry (exFAT) or the $UpCase file (NTFS); nothing when it cannot be read
// or is not whole (exFAT: its checksum does not match).
std::shared_ptr<const UpCaseTable> ReadExFatUpCase(int deviceFd);
std::shared_ptr<const UpCaseTable> ReadNtfsUpCase(int deviceFd);

}  // namespace haldrin::engine
