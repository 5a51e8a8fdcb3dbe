/*
 * Runs ChooseSettingsCodePage over a table of process and system code pages and checks both the
 * page it returns and whether it called the function that supplies the system's page.
 */
#include <gtest/gtest.h>

#include "haldrin/platform/CodePageChoice.h"

namespace haldrin::platform {
namespace {

TEST(CodePageChoiceTest, TheSystemsCodePageIsAskedForOnlyWhenTheProgramsOwnIsUtf8) {
    const struct {
        const char* name;
        unsigned process;
        unsigned system;  // what the registry says; 0 for nothing
        unsigned chosen;
        bool asked;
    } cases[] = {
        {"Japanese Windows", 932, 932, 932, false},
        {"Western Windows", 1252, 1252, 1252, false},
        {"a UTF-8 manifest on Japanese Windows", kUtf8CodePage, 932, 932, true},
        {"a UTF-8 manifest with nothing in the registry", kUtf8CodePage, 0, kUtf8CodePage, true},
        {"Windows set to UTF-8 for every program", kUtf8CodePage, kUtf8CodePage, kUtf8CodePage,
         true},
    };
    for (const auto& c : cases) {
        bool asked = false;
        const unsigned chosen = ChooseSettingsCodePage(c.process, [&] {
            // Set inside the callback, so the last row, where the system's answer equals the
            // process's own page, still shows that the question was put.
            asked = true;
            return c.system;
        });
        EXPECT_EQ(chosen, c.chosen) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

}  // namespace
}  // namespace haldrin::platform
