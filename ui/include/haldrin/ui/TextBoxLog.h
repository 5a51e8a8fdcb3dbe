#pragma once

#include "haldrin/core/LogText.h"

class QPlainTextEdit;

namespace haldrin::ui {

// The main window's log box as a copy run sees it. The run reads the whole text, appends a line
// and writes the whole text back, once per item; an update that only extends what the box shows
// inserts just the new tail, so each line costs what the line costs. The text read back is the
// one last written, with its CR LF line ends, whatever the widget holds.
class TextBoxLog : public core::LogBox {
  public:
    explicit TextBoxLog(QPlainTextEdit& box) : box_(box) {}

    core::LogText ReadText() override { return shown_; }
    void ReplaceText(const core::LogText& text) override;

  private:
    QPlainTextEdit& box_;
    core::LogText shown_;
};

}  // namespace haldrin::ui
