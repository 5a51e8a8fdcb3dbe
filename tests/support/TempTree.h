#pragma once

#include <filesystem>
#include <string>

namespace haldrin::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempTree {
  public:
    TempTree();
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

// The whole contents of a file, as bytes.
std::string ReadAll(const std::filesystem::path& file);

// Every entry under `folder`, relative, sorted, folders marked with a trailing "/" and files
// followed by "=" and their contents: a whole tree in one comparable string.
std::string DescribeTree(const std::filesystem::path& folder);

}  // namespace haldrin::testing
