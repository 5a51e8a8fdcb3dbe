#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DiskKind.h"
#include "DiskRules.h"

// The names a destination disk can hold, and which of them it takes for one: told from its
// rules without writing anything there.
namespace haldrin::engine {

// The key under which `name` is stored on a disk with `rules`; two names with one key are one
// entry there. Where the disk does not fold names, the name itself.
std::string NameKey(std::string_view name, const DiskRules& rules);

// Why `name` cannot be held on a disk with `rules`, or nothing when it can.
std::optional<std::string> ForbiddenName(std::string_view name, const DiskRules& rules);

// `path` (absolute, as realpath gives it) with every component spelled as its folder lists it,
// so that two spellings of one folder on a disk that folds names come out the same.
std::string SpelledOnDisk(const std::string& path);

// The folder `path` as the disk with `rules` tells folders apart: resolved (realpath), every
// component spelled as its folder lists it and, where the disk folds names, put under its key,
// so that two paths of one folder come out the same. Throws Failure for `operation` where the
// path cannot be resolved.
std::string FolderKey(const std::string& path, const DiskRules& rules,
                      const std::string& operation);

// Throws Failure, before anything is written, when one of `names` (the entries of
// `sourceFolder` that are to be copied into `destinationFolder`, a folder on a disk with
// `rules`) cannot be held there, or when two of them are one name there.
void CheckNamesFit(const std::vector<std::string>& names, const std::string& sourceFolder,
                   const std::string& destinationFolder, const DiskRules& rules);

// The look-ups above as a copy's plan asks for them; tests may put others in force while no copy
// is under way.
struct NameRules {
    DiskRules (*rulesOf)(int folderFd, const std::string& path) = &RulesOf;
    std::string (*nameKey)(std::string_view name, const DiskRules& rules) = &NameKey;
    std::optional<std::string> (*forbiddenName)(std::string_view name,
                                                const DiskRules& rules) = &ForbiddenName;
    std::string (*spelledOnDisk)(const std::string& path) = &SpelledOnDisk;
};
NameRules& NameRulesInForce() noexcept;

}  // namespace haldrin::engine
