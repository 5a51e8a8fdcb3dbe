#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "DiskKind.h"
#include "NameRules.h"
#include "haldrin/base/Failure.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::engine {
namespace {

struct stat StatOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) ThrowErrno("compare the folder", path);
    return st;
}

}  // namespace

bool IsSameFolder(const std::string& a, const std::string& b) {
    const struct stat first = StatOf(a);
    const struct stat second = StatOf(b);
    if (!S_ISDIR(first.st_mode) || !S_ISDIR(second.st_mode)) return false;
    if (first.st_dev != second.st_dev) return false;
    if (first.st_ino == second.st_ino) return true;
    // Through FUSE (exfat-fuse, fusefat) each spelling of one folder has an inode number of its
    // own, so only the names tell: spelled as the folders list them and folded as the disk
    // folds them, the two paths are one.
    const DiskRules rules = RulesOfFolder(b);
    if (!rules.foldsNames) return false;
    return FolderKey(a, rules, "compare the folder") == FolderKey(b, rules, "compare the folder");
}

}  // namespace haldrin::engine
