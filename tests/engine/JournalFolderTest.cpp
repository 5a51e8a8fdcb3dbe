// Where runs keep their journals: the user's state folder, as the environment or the user's
// entry in the password database names it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "RunJournal.h"

namespace haldrin::engine {
namespace {

// Sets (or, with nothing, unsets) one variable of the environment while it lives.
class EnvironmentVariable {
  public:
    EnvironmentVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        Set(value);
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;
    ~EnvironmentVariable() { Set(saved_); }

  private:
    void Set(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

    const char* name_;
    std::optional<std::string> saved_;
};

// The home folder the password database gives the user the process runs as.
std::string HomeOfUser() {
    const passwd* user = ::getpwuid(::geteuid());
    return user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "";
}

struct FolderCase {
    const char* name;
    std::optional<std::string> state;  // XDG_STATE_HOME
    std::optional<std::string> home;   // HOME
    std::string expected;              // "{user}": the user's home in the password database
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class JournalFolderTest : public ::testing::TestWithParam<FolderCase> {};

const FolderCase kFolders[] = {
    {"StateFolderOfTheEnvironment", "/state/of/mine", "/home/me", "/state/of/mine/haldrin/runs"},
    {"RelativeStateFolderIsIgnored", "state", "/home/me", "/home/me/.local/state/haldrin/runs"},
    {"HomeWithoutStateFolder", std::nullopt, "/home/me", "/home/me/.local/state/haldrin/runs"},
    {"RelativeHomeTakesTheUsersEntry", std::nullopt, "me", "{user}/.local/state/haldrin/runs"},
    {"NeitherTakesTheUsersEntry", std::nullopt, std::nullopt, "{user}/.local/state/haldrin/runs"},
};

TEST_P(JournalFolderTest, IsTheUsersStateFolder) {
    const FolderCase& row = GetParam();
    std::string expected = row.expected;
    if (expected.starts_with("{user}")) {
        const std::string home = HomeOfUser();
        if (home.size() < 2 || home[0] != '/') GTEST_SKIP() << "the user has no home folder";
        expected = home + expected.substr(6);
    }
    const EnvironmentVariable state("XDG_STATE_HOME", row.state);
    const EnvironmentVariable home("HOME", row.home);
    EXPECT_EQ(JournalFolder(), expected);
}

INSTANTIATE_TEST_SUITE_P(Folders, JournalFolderTest, ::testing::ValuesIn(kFolders),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace haldrin::engine
