#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace haldrin::testing {

// The user's state folder, where runs keep their journals, set to `folder` while it lives.
class StateFolder {
  public:
    explicit StateFolder(const std::string& folder) {
        if (const char* old = std::getenv("XDG_STATE_HOME")) saved_ = old;
        ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
    }
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;
    ~StateFolder() {
        if (saved_) {
            ::setenv("XDG_STATE_HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
    }

  private:
    std::optional<std::string> saved_;
};

}  // namespace haldrin::testing
