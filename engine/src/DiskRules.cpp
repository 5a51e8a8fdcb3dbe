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
        case DiskFamily::Posix:
        case DiskFamily::Other:
            break;
    }
    return rules.fileSystem;
}

}  // namespace haldrin::engine
