/*
 * Plants a line of code page 932 bytes in a file, reads it as UTF-8 through
 * WindowsRuntimeServices, then has that write another line and checks the raw bytes on disk.
 */
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TempTree.h"
#include "haldrin/platform/WindowsRuntimeServices.h"

// This program carries a manifest that makes its own ANSI code page UTF-8. The settings file
// stays in the machine's code page all the same: 932 on Japanese Windows.
namespace haldrin::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

const std::string kJapanesePath = "C:\\ソフト\\配布先\\";
// The second byte of ソ is 5C, the value of a backslash, so a reader that works byte by byte would
// see a separator in the middle of the first name.
const std::string kJapanesePath932 = "C:\\\x83\x5C\x83\x74\x83\x67\\\x94\x7A\x95\x7A\x90\xE6\\";

fs::path Native(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

TEST(Utf8CodePageManifestTest, TheSettingsFileStaysInTheSystemsCodePage932) {
    if (GetACP() != CP_UTF8) {
        GTEST_SKIP() << "the manifest did not make the ANSI code page UTF-8 (it is " << GetACP()
                     << ")";
    }
    if (PRIMARYLANGID(GetSystemDefaultLangID()) != LANG_JAPANESE) {
        GTEST_SKIP() << "the system's language is not Japanese: run under a Japanese locale "
                        "(LANG=ja_JP.UTF-8 for wine)";
    }
    EXPECT_EQ(SettingsCodePage(), 932U);

    TempTree tree;
    const std::string path = tree.path("fname.txt");
    {
        std::ofstream out(Native(path), std::ios::binary);
        // Binary mode keeps the stream from turning the "\n" into a second line ending. The
        // expected line has no "\r\n", so the reader must drop both.
        out << kJapanesePath932 << "\r\n";
    }
    WindowsRuntimeServices services;
    EXPECT_EQ(services.ReadFirstLine(path), kJapanesePath);

    // The new text takes 12 bytes where the old took 19, so a leftover tail would show.
    services.WriteWholeFile(path, "D:\\配布先\\\r\n");
    std::ifstream in(Native(path), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes, "D:\\\x94\x7A\x95\x7A\x90\xE6\\\r\n");
}

}  // namespace
}  // namespace haldrin::platform
