#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "DiskRules.h"
#include "haldrin/base/Failure.h"
#include "haldrin/engine/CopyEngine.h"

namespace haldrin::engine {
namespace {

struct stat StatOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) ThrowErrno("compare the folder", path);
    return st;
}

std::string Canonical(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                           &std::free);
    if (!real) ThrowErrno("compare the folder", path);
    return real.get();
}

// `path` as the disk with `rules` tells names apart: each component by its key.
std::string Keyed(const std::string& path, const DiskRules& rules) {
    std::string keyed;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            keyed += '/';
            keyed += NameRulesInForce().nameKey(std::string_view(path).substr(start, end - start),
                                                rules);
        }
        start = end + 1;
    }
    return keyed.empty() ? "/" : keyed;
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
    return Keyed(NameRulesInForce().spelledOnDisk(Canonical(a)), rules) ==
           Keyed(NameRulesInForce().spelledOnDisk(Canonical(b)), rules);
}

}  // namespace haldrin::engine
