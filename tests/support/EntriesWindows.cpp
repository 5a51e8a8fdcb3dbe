#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "Entries.h"

// The entries of a real tree on Windows, with UTF-8 paths (each made a std::filesystem::path
// through char8_t, since a narrow one is read in the ANSI code page there).
namespace haldrin::testing {
namespace {

namespace fs = std::filesystem;

fs::path Native(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

[[noreturn]] void Throw(const std::string& what, const std::string& path, std::error_code ec) {
    throw std::system_error(ec, what + " " + path);
}

}  // namespace

void ThrowSystemError(const std::string& what, const std::string& path) {
    Throw(what, path, std::error_code(errno, std::generic_category()));
}

void MakeFile(const std::string& path, const std::string& contents, mode_t mode) {
    std::ofstream out(Native(path), std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    if (!out) Throw("write", path, std::make_error_code(std::errc::io_error));
    SetMode(path, mode);
}

void MakeFolder(const std::string& path, mode_t /*mode*/) {
    std::error_code ec;
    if (!fs::create_directory(Native(path), ec)) {
        Throw("make the folder", path, ec ? ec : std::make_error_code(std::errc::file_exists));
    }
}

void SetMode(const std::string& path, mode_t mode) {
    // Windows keeps one bit of them: whether the owner may write.
    std::error_code ec;
    fs::permissions(Native(path), (mode & 0200) != 0 ? fs::perms::owner_write : fs::perms::none,
                    (mode & 0200) != 0 ? fs::perm_options::add : fs::perm_options::replace, ec);
    if (ec) Throw("set the mode of", path, ec);
}

bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(Native(path), ec).type() != fs::file_type::not_found && !ec;
}

std::string ReadFile(const std::string& path) {
    std::error_code ec;
    if (fs::is_symlink(Native(path), ec)) {
        Throw("open", path, std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    std::ifstream in(Native(path), std::ios::binary);
    if (!in) Throw("open", path, std::make_error_code(std::errc::no_such_file_or_directory));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace haldrin::testing
