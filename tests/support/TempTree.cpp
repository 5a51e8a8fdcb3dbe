/*
 * Makes a uniquely named folder, fills it through paths joined to its root, and deletes the whole
 * tree in the destructor. Failed setup calls throw, while cleanup collects its errors in an
 * error_code and drops them.
 */
#include "TempTree.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace haldrin::testing {

namespace fs = std::filesystem;

TempTree::TempTree(const fs::path& base) {
    std::string pattern = (base / "haldrin-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed in " + base.string());
    // mkdtemp has replaced the X's in place, so `pattern` now holds the real name.
    root_ = pattern;
}

TempTree::~TempTree() {
    std::error_code ec;
    // Make everything removable again in case a test took write permission away.
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // Links are skipped because changing permissions follows them, perhaps out of the tree. A
        // folder is opened up here before increment() descends into it.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(root_, ec);
}

std::string TempTree::path(const std::string& relative) const {
    return relative.empty() ? root_.string() : (root_ / relative).string();
}

void TempTree::folder(const std::string& relative) const {
    fs::create_directories(root_ / relative);
}

void TempTree::file(const std::string& relative, const std::string& contents) const {
    const fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace haldrin::testing
