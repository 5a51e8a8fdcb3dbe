/*
 * Turns a disk's rules into the words messages use for it, ThisDisk building its phrase on
 * FamilyName.
 */
#include "DiskRules.h"

namespace haldrin::engine {

std::string FamilyName(const DiskRules& rules) {
    switch (rules.family) {
        case DiskFamily::Fat:
            return "FAT";
        case DiskFamily::ExFat:
            return "exFAT";
        case DiskFamily::Ntfs:
            return "NTFS";
        case DiskFamily::Smb:
            return "SMB";
        case DiskFamily::Posix:
        case DiskFamily::Other:
            // Both go by their type, so an ext4 disk reads "ext4".
            break;
    }
    return rules.fileSystem;
}

std::string ThisDisk(const DiskRules& rules) {
    if (rules.family == DiskFamily::Smb) return "this SMB share";
    const std::string family = FamilyName(rules);
    // Default rules, as RulesOf returns when fstatfs fails, give "this destination disk".
    return "this " + (family.empty() ? std::string("destination") : family) + " disk";
}

}  // namespace haldrin::engine
