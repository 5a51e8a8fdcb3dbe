#pragma once

#include <string>

namespace haldrin::core {

enum class MessageStyle : int {
    Critical = 16,
    Information = 64,
};

// A modal message box with one OK button. Show returns when the user has closed it.
class MessageBox {
  public:
    virtual ~MessageBox() = default;
    virtual void Show(const std::string& prompt, MessageStyle style, const std::string& title) = 0;
};

}  // namespace haldrin::core
