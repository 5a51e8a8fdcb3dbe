#pragma once

#include <cstddef>
#include <vector>

#include "Plan.h"
#include "haldrin/base/UniqueFd.h"

// The passes over the destination's folders around the copying of files: making them before,
// giving them the source's mode, ACLs and times after, and putting them back after a failure.
namespace haldrin::engine {

// What the first pass did, for the ones after it.
struct FolderPass {
    explicit FolderPass(std::size_t folders) : made(folders, false), loosened(folders, false) {}
    std::vector<bool> made;      // made by this run (not found made by another)
    std::vector<bool> loosened;  // a merged folder opened up so that the run can write into it
    std::size_t prepared = 0;    // folders the first pass got through, also when it failed
};

// Makes the missing folders, each from its parent's descriptor, and opens up a merged folder only
// where the run could not write into it otherwise. A folder that another run made meanwhile is
// merged into, if it is a real folder.
void PrepareFolders(Plan& plan, FolderPass& pass);

// Deepest first, since filling a folder changes its time. A merged folder that belongs to
// someone else keeps its own mode and times: only its owner may change them.
void FinishFolders(Plan& plan, const FolderPass& pass);

// After a failure: no folder is left wider open than the source's or its own mode says. Its
// time is not set, since its contents are not complete. Never throws.
void RestoreFolders(Plan& plan, const FolderPass& pass) noexcept;

}  // namespace haldrin::engine
