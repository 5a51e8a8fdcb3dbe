#pragma once

#include <filesystem>
#include <string>

namespace haldrin::testing {

// A fresh folder under `base` (by default the system's temporary folder), removed with
// everything in it at the end. Throws when the folder cannot be made.
class TempTree {
  public:
    explicit TempTree(const std::filesystem::path& base = std::filesystem::temp_directory_path());
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const noexcept { return root_; }
    // root()/relative as a plain string.
    std::string path(const std::string& relative = "") const;

    // Creates the folder (and its parents).
    void folder(const std::string& relative) const;
    // Creates the file (and its folders) holding exactly `contents`.
    void file(const std::string& relative, const std::string& contents) const;

  private:
    std::filesystem::path root_;
};

}  // namespace haldrin::testing
