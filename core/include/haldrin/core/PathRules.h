#pragma once

#include <string>
#include <string_view>
#include <vector>

// The rules of the program's paths as text: which characters separate components, what is a
// root, what is absolute, and the forms the destination and the folder dialog use. Plain string
// rules with the style as a parameter, so that both sets can be checked on any machine; the
// program itself uses the style of the system it was built for.
namespace haldrin::core {

enum class PathStyle {
    Posix,    // "/" between components; "/" is the one root
    Windows,  // "\" between components ("/" read as "\"); drive roots "C:\" and shares
};

#ifdef _WIN32
inline constexpr PathStyle kHostPathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kHostPathStyle = PathStyle::Posix;
#endif

// The separator the program writes: "/" or "\".
char PathSeparator(PathStyle style) noexcept;

// Whether `c` separates components as the user could type it: "/" alone, or "\" and "/".
bool IsPathSeparator(char c, PathStyle style) noexcept;

// How many leading characters of `path` make its root. Posix: 1 for a leading "/", else 0.
// Windows: 3 for a drive root "C:\", 2 for a drive without a separator "C:", the whole of
// "\\server\share\" (or "\\server\share" when nothing follows), 4 more for a "\\?\" prefix, 1
// for a lone leading "\", 0 for a relative path.
std::size_t PathRootLength(std::string_view path, PathStyle style) noexcept;

// Whether `path` names the same folder wherever the program stands: Posix a leading "/";
// Windows a drive root ("C:\", "C:/") or a share ("\\server\share", "//server/share").
bool IsAbsolutePath(std::string_view path, PathStyle style) noexcept;

// The folder `DestPath` names, for a program in `AppFolder`. An absolute or empty path is given
// back as it stands. A relative path names a folder in `AppFolder`: `AppFolder`, a separator and
// the path, joined as they stand. On Windows a path that starts with one separator ("\out")
// names that folder on the drive or share of `AppFolder`, and a path that names a drive without
// its root ("D:out") is given back as it stands, as Windows takes it.
std::string DestinationFolderIn(std::string_view DestPath, std::string_view AppFolder,
                                PathStyle style);

// `path` as an absolute folder path in its one plain form, for the folder dialog: relative paths
// taken in `currentFolder` (absolute itself), each "." dropped and each ".." going one folder
// up (never above the root), separators made single and the program's own. The root keeps its
// form ("/", "C:\" with the drive letter upper-cased, "\\server\share"); no other folder ends
// with a separator.
std::string NormalFolderPath(std::string_view path, std::string_view currentFolder,
                             PathStyle style);

// Whether the plain folder path `folder` (NormalFolderPath) is a root: "/", "C:\", or a share
// "\\server\share".
bool IsRootFolder(std::string_view folder, PathStyle style) noexcept;

// The folder holding the plain folder path `folder`; a root is its own parent.
std::string ParentFolder(std::string_view folder, PathStyle style);

// The plain folder path of `name` in the plain folder path `folder`.
std::string ChildFolder(std::string_view folder, std::string_view name, PathStyle style);

// The folders from the root down to the plain folder path `folder`, each a plain folder path:
// "C:\a\b" gives "C:\", "C:\a", "C:\a\b".
std::vector<std::string> FolderChain(std::string_view folder, PathStyle style);

// What the folder dialog puts into the path box for the plain folder path `folder`: a drive
// root ("C:\", "/") stays as it is, every other folder gets one separator added.
std::string ChosenPathText(std::string_view folder, PathStyle style);

}  // namespace haldrin::core
