#pragma once

#include "haldrin/core/ports/MessageBox.h"

namespace haldrin::platform {

// The modal message box of the running desktop: one OK button, the icon that the style names,
// and texts in the encoding of the user's locale. Show returns when the user has closed it, or
// when another program has destroyed its window.
class QtMessageBox : public core::MessageBox {
  public:
    void Show(const std::string& prompt, core::MessageStyle style,
              const std::string& title) override;
};

}  // namespace haldrin::platform
