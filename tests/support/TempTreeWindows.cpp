#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "TempTree.h"

// Temporary trees on Windows: the paths the tests get are UTF-8, as the program's own are, so
// each is turned into a std::filesystem::path through char8_t (a narrow string there would be
// taken in the ANSI code page).
namespace haldrin::testing {
namespace {

namespace fs = std::filesystem;

fs::path FromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string ToUtf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

TempTree::TempTree(const fs::path& base) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = base / ("haldrin-test-" + std::to_string(random() % 1000000000));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            root_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder in " + ToUtf8(base));
}

TempTree::~TempTree() {
    std::error_code ec;
    // Read-only files would stay behind.
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
}

std::string TempTree::path(const std::string& relative) const {
    std::string joined = ToUtf8(root_);
    if (relative.empty()) return joined;
    joined += '\\';
    for (const char c : relative) joined += c == '/' ? '\\' : c;
    return joined;
}

void TempTree::folder(const std::string& relative) const {
    fs::create_directories(FromUtf8(path(relative)));
}

void TempTree::file(const std::string& relative, const std::string& contents) const {
    const fs::path p = FromUtf8(path(relative));
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + ToUtf8(p));
}

}  // namespace haldrin::testing
