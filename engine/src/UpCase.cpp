/*
 * Builds tables that give each of the 65536 UTF-16 units its capital, either from compiled-in runs
 * or from the raw bytes of an exFAT or NTFS volume. Both readers start at the boot sector, work
 * out the cluster size, find where the table is stored and fetch it with positioned reads, so the
 * descriptor's own file offset is neither used nor moved. A failed read or a value outside the
 * accepted ranges ends them with a null pointer. A table that was read whole is compared with the
 * standard one of its file system, and the standard object is returned when they are equal.
 */
#include "UpCase.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace haldrin::engine {
namespace {

// first, first + step, ... up to last have the capital letter + delta; every other unit is its
// own capital.
struct UpCaseRun {
    char16_t first;
    char16_t last;
    int delta;
    // Must be positive, or the loop in FromRuns would not advance. With first 0x101, last 0x105,
    // delta -1 and step 2, the units 0x101, 0x103 and 0x105 get 0x100, 0x102 and 0x104, and those
    // between are left alone.
    int step;
};

#include "UpCaseTables.inc"

template <std::size_t N>
std::shared_ptr<const UpCaseTable> FromRuns(const UpCaseRun (&runs)[N]) {
    std::vector<char16_t> capitals(0x10000);
    for (std::size_t unit = 0; unit < capitals.size(); ++unit) {
        capitals[unit] = static_cast<char16_t>(unit);
    }
    for (const UpCaseRun& run : runs) {
        // The counter is wider than char16_t, so a run that ends at 0xFFFF still ends instead of
        // wrapping round to 0.
        for (unsigned unit = run.first; unit <= run.last; unit += static_cast<unsigned>(run.step)) {
            capitals[unit] = static_cast<char16_t>(static_cast<int>(unit) + run.delta);
        }
    }
    return std::make_shared<const UpCaseTable>(std::move(capitals));
}

constexpr std::size_t kUnits = 0x10000;
constexpr std::uint64_t kTableBytes = 2 * kUnits;

// Returns exactly `size` bytes or nothing. A short read is continued from where it stopped; the
// end of the device and an error both give nullopt.
std::optional<std::vector<unsigned char>> ReadAt(int fd, std::uint64_t offset, std::size_t size) {
    std::vector<unsigned char> bytes(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got =
            ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
        if (got <= 0) return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

// Puts a little-endian number together from its highest byte down: 34 12 gives 0x12, then 0x1234.
// Nothing is checked here, so the caller must keep at + size within `bytes` and size at most 8.
std::uint64_t Little(const std::vector<unsigned char>& bytes, std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

// The standard table's own object where the volume holds that table, so that every disk
// formatted as usual shares one.
std::shared_ptr<const UpCaseTable> Shared(std::vector<char16_t> capitals,
                                          const std::shared_ptr<const UpCaseTable>& standard) {
    auto table = std::make_shared<const UpCaseTable>(std::move(capitals));
    return *table == *standard ? standard : table;
}

}  // namespace

UpCaseTable::UpCaseTable(std::vector<char16_t> capitals) : capitals_(std::move(capitals)) {
    // Upper indexes without a bounds check, so there must be an element for every char16_t value;
    // a shorter vector is filled up with zeros.
    capitals_.resize(kUnits);
}

std::shared_ptr<const UpCaseTable> ExFatStandardUpCase() {
    // Built at the first call, which C++ guards against concurrent callers; later calls return the
    // same object, as Shared needs.
    static const std::shared_ptr<const UpCaseTable> table = FromRuns(kExFatUpCase);
    return table;
}

std::shared_ptr<const UpCaseTable> NtfsStandardUpCase() {
    static const std::shared_ptr<const UpCaseTable> table = FromRuns(kNtfsUpCase);
    return table;
}

std::shared_ptr<const UpCaseTable> ReadExFatUpCase(int deviceFd) {
    const auto boot = ReadAt(deviceFd, 0, 512);
    if (!boot || std::memcmp(boot->data() + 3, "EXFAT   ", 8) != 0) return nullptr;
    const unsigned sectorShift = (*boot)[108];
    const unsigned clusterShift = (*boot)[109];
    // Checked before any shift is made: sectors of 512 to 4096 bytes and clusters of at most 32
    // MiB, which also bounds the buffer for one folder cluster. Shifts of 9 and 3 give clusters of
    // 4096 bytes.
    if (sectorShift < 9 || sectorShift > 12 || sectorShift + clusterShift > 25) return nullptr;
    const std::uint64_t sector = std::uint64_t{1} << sectorShift;
    const std::uint64_t cluster = sector << clusterShift;
    const std::uint64_t fatAt = Little(*boot, 80, 4) * sector;
    const std::uint64_t heapAt = Little(*boot, 88, 4) * sector;
    const std::uint64_t clusters = Little(*boot, 92, 4);
    // Cluster numbers start at 2, so cluster 5 lies three clusters into the heap. A number below 2
    // would wrap round, hence the range checks before each use.
    const auto clusterAt = [&](std::uint64_t number) { return heapAt + (number - 2) * cluster; };

    // The root folder's clusters, through the allocation table; the up-case entry is among the
    // first entries mkfs.exfat and Windows write.
    std::uint64_t number = Little(*boot, 96, 4);
    std::set<std::uint64_t> seen;
    // Valid numbers run from 2 to clusters + 1. The end-of-chain mark 0xFFFFFFFF is above that on
    // a volume of ordinary size, so the walk ends there and the result is null.
    for (int walked = 0; walked < 64 && number >= 2 && number < clusters + 2; ++walked) {
        // A cluster met twice means that the chain runs in a circle.
        if (!seen.insert(number).second) return nullptr;
        const auto folder = ReadAt(deviceFd, clusterAt(number), static_cast<std::size_t>(cluster));
        if (!folder) return nullptr;
        for (std::size_t at = 0; at + 32 <= folder->size(); at += 32) {
            if ((*folder)[at] == 0x00) return nullptr;  // the end of the folder
            if ((*folder)[at] != 0x82) continue;
            const auto checksum = static_cast<std::uint32_t>(Little(*folder, at + 4, 4));
            const std::uint64_t first = Little(*folder, at + 20, 4);
            const std::uint64_t length = Little(*folder, at + 24, 8);
            if (first < 2 || first >= clusters + 2 || length < 2 || length > kTableBytes) {
                return nullptr;
            }
            // In one piece, as the kernel's driver reads it.
            const auto raw = ReadAt(deviceFd, clusterAt(first), static_cast<std::size_t>(length));
            if (!raw) return nullptr;
            // The sum is taken over the stored bytes, before they are expanded: rotate right by
            // one bit, then add the byte, modulo 2^32. The bytes 01 02 give 1, then 0x80000002.
            std::uint32_t sum = 0;
            for (const unsigned char byte : *raw) {
                sum = ((sum & 1u) != 0 ? 0x80000000u : 0u) + (sum >> 1) + byte;
            }
            if (sum != checksum) return nullptr;
            std::vector<char16_t> capitals(kUnits);
            // The stored table may be short; units it does not reach stay their own capital.
            for (std::size_t unit = 0; unit < kUnits; ++unit) {
                capitals[unit] = static_cast<char16_t>(unit);
            }
            // 0xFFFF and a count stand for that many units that are their own capital.
            std::size_t unit = 0;
            // FFFF 0061 0041 skips the units 0 to 0x60 and then gives unit 0x61 the capital 0x41.
            // A 0xFFFF with no count behind it is an ordinary value, as at the end of a table
            // stored in full. A count that leads past the last unit ends the loop.
            for (std::size_t i = 0; i + 1 < raw->size() && unit < kUnits; i += 2) {
                const auto value = static_cast<char16_t>(Little(*raw, i, 2));
                if (value == 0xFFFF && i + 3 < raw->size()) {
                    i += 2;
                    unit += Little(*raw, i, 2);
                    continue;
                }
                capitals[unit++] = value;
            }
            return Shared(std::move(capitals), ExFatStandardUpCase());
        }
        // The allocation table has four bytes for each cluster, holding the number of the one that
        // follows it.
        const auto next = ReadAt(deviceFd, fatAt + 4 * number, 4);
        if (!next) return nullptr;
        number = Little(*next, 0, 4);
    }
    return nullptr;
}

std::shared_ptr<const UpCaseTable> ReadNtfsUpCase(int deviceFd) {
    const auto boot = ReadAt(deviceFd, 0, 512);
    if (!boot || std::memcmp(boot->data() + 3, "NTFS    ", 8) != 0) return nullptr;
    const std::uint64_t sector = Little(*boot, 11, 2);
    // Up to 0x80 this is the number of sectors in a cluster; above, it is a negative exponent.
    // With sectors of 512 bytes, 8 gives 4096 bytes and 0xF8 (-8) gives 2^8 sectors, 128 KiB.
    const unsigned perCluster = (*boot)[13];
    if (sector < 256 || sector > 4096 || (sector & (sector - 1)) != 0) return nullptr;
    const std::uint64_t cluster =
        perCluster > 0x80 ? sector << (256 - perCluster) : sector * perCluster;
    // Positive counts clusters, negative is an exponent in bytes: 0xF6 is -10, a record of 1024
    // bytes.
    const auto perRecord = static_cast<std::int8_t>((*boot)[64]);
    const std::uint64_t record = perRecord < 0 ? std::uint64_t{1} << -perRecord
                                               : static_cast<std::uint64_t>(perRecord) * cluster;
    if (cluster == 0 || cluster > (std::uint64_t{1} << 21) || record < 1024 || record > 65536) {
        return nullptr;
    }
    // Record 10 of the file table is $UpCase; the table's first records lie in one piece.
    constexpr std::uint64_t kUpCaseRecord = 10;
    auto file = ReadAt(deviceFd, Little(*boot, 48, 8) * cluster + kUpCaseRecord * record,
                       static_cast<std::size_t>(record));
    if (!file || std::memcmp(file->data(), "FILE", 4) != 0) return nullptr;
    // The last two bytes of each 512 are kept in the update sequence array.
    const std::size_t usaAt = Little(*file, 4, 2);
    const std::size_t usaCount = Little(*file, 6, 2);
    if (usaCount == 0 || usaAt + 2 * usaCount > file->size() ||
        (usaCount - 1) * 512 > file->size()) {
        return nullptr;
    }
    // Each 512 bytes must end in the array's first two bytes, or the record was not written whole;
    // the real bytes are then put back from the array. A record of 1024 bytes has a count of 3,
    // with ends at 510 and 1022. This must come before the attributes are read, since they may
    // cross those places.
    for (std::size_t i = 1; i < usaCount; ++i) {
        const std::size_t end = i * 512 - 2;
        if ((*file)[end] != (*file)[usaAt] || (*file)[end + 1] != (*file)[usaAt + 1])
            return nullptr;
        (*file)[end] = (*file)[usaAt + 2 * i];
        (*file)[end + 1] = (*file)[usaAt + 2 * i + 1];
    }
    for (std::size_t at = Little(*file, 20, 2); at + 16 <= file->size();) {
        const std::uint64_t type = Little(*file, at, 4);
        const std::size_t length = Little(*file, at + 4, 4);
        // A length of at least 16 keeps the walk moving forward, and the last test keeps the
        // attribute inside the record.
        if (type == 0xFFFFFFFF || length < 16 || at + length > file->size()) return nullptr;
        const bool unnamedData = type == 0x80 && (*file)[at + 9] == 0;
        // Only an unnamed data attribute stored outside the record has a run list; others are
        // stepped over.
        if (!unnamedData || (*file)[at + 8] == 0 || length < 64) {
            at += length;
            continue;
        }
        if (Little(*file, at + 48, 8) != kTableBytes) return nullptr;
        // The run list: each run a header byte (the sizes of its two fields), its length in
        // clusters and its start relative to the run before.
        std::vector<unsigned char> data;
        std::int64_t start = 0;
        for (std::size_t run = at + Little(*file, at + 32, 2);
             run < at + length && (*file)[run] != 0 && data.size() < kTableBytes;) {
            const unsigned lengthBytes = (*file)[run] & 0x0Fu;
            const unsigned offsetBytes = (*file)[run] >> 4;
            // A run without an offset field has no place on the disk, so it is refused too.
            if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes == 0 || offsetBytes > 8 ||
                run + 1 + lengthBytes + offsetBytes > at + length) {
                return nullptr;
            }
            const std::uint64_t count = Little(*file, run + 1, static_cast<int>(lengthBytes));
            std::uint64_t delta =
                Little(*file, run + 1 + lengthBytes, static_cast<int>(offsetBytes));
            // The top bit of the field is its sign: the single byte F0 becomes -16, so after a run
            // at cluster 100 the next starts at 84. A field of eight bytes is already full width,
            // and shifting by 64 would be undefined.
            if (offsetBytes < 8 && (delta >> (8 * offsetBytes - 1)) != 0) {
                delta |= ~std::uint64_t{0} << (8 * offsetBytes);  // negative
            }
            start += static_cast<std::int64_t>(delta);
            // The last run may reach past the table's end, so only the bytes still missing are
            // read.
            const std::uint64_t wanted =
                std::min<std::uint64_t>(count * cluster, kTableBytes - data.size());
            if (start < 0) return nullptr;
            const auto piece = ReadAt(deviceFd, static_cast<std::uint64_t>(start) * cluster,
                                      static_cast<std::size_t>(wanted));
            if (!piece) return nullptr;
            data.insert(data.end(), piece->begin(), piece->end());
            run += 1 + lengthBytes + offsetBytes;
        }
        if (data.size() != kTableBytes) return nullptr;
        std::vector<char16_t> capitals(kUnits);
        for (std::size_t unit = 0; unit < kUnits; ++unit) {
            // Nothing is packed here: the entry of unit u is the two bytes at 2 * u.
            capitals[unit] = static_cast<char16_t>(Little(data, 2 * unit, 2));
        }
        return Shared(std::move(capitals), NtfsStandardUpCase());
    }
    return nullptr;
}

}  // namespace haldrin::engine
