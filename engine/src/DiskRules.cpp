#include "DiskRules.h"

namespace haldrin::engine {

DiskRules RulesOf(int /*folderFd*/, const std::string& /*path*/) { return {}; }

std::string NameKey(std::string_view name, const DiskRules& /*rules*/) { return std::string(name); }

std::optional<std::string> ForbiddenName(std::string_view /*name*/, const DiskRules& /*rules*/) {
    return std::nullopt;
}

std::string SpelledOnDisk(const std::string& path) { return path; }

}  // namespace haldrin::engine
