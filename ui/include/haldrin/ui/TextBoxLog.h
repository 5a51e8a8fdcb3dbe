#pragma once

#include <QObject>
#include <cstddef>

#include "haldrin/core/LogText.h"

class QPlainTextEdit;

namespace haldrin::ui {

// The main window's log box as a copy run sees it. The run reads the whole text, appends a line
// and writes the whole text back, once per item. The text read back is always the one last
// written, with its CR LF line ends. The widget is brought up to date by appending what it lacks
// in one go: as soon as the event loop runs (a run's message box runs it before anything is
// painted) or when Flush is called, so each line costs what the line costs and the widget lays
// out its text once, not once per line. A text that does not extend the shown one replaces the
// widget's text at once.
class TextBoxLog : public core::LogBox {
  public:
    explicit TextBoxLog(QPlainTextEdit& box) : box_(box) {}

    core::LogText ReadText() override { return text_; }
    void ReplaceText(const core::LogText& text) override;

    // Appends to the widget what it does not show yet.
    void Flush();

  private:
    QPlainTextEdit& box_;
    core::LogText text_;
    // How much of text_ the widget shows; the rest waits for Flush.
    std::size_t inWidget_ = 0;
    // The context of a queued Flush; gone with this object, so a queued call never outlives it.
    QObject flushContext_;
    bool flushQueued_ = false;
};

}  // namespace haldrin::ui
