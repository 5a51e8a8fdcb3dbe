#pragma once

#include <QObject>
#include <QString>
#include <string_view>

#include "haldrin/core/ports/Log.h"

class QPlainTextEdit;

namespace haldrin::ui {

// The main window's log box as a copy run sees it. Lines added are shown in one insert as soon
// as the event loop runs (while the copy runs, or when the run's message box opens) or when
// flush is called, so each line costs what the line costs and the widget lays out its text once,
// not once per line. The view stays on the first lines.
class LogBox : public core::Log {
  public:
    explicit LogBox(QPlainTextEdit& box) : box_(box) {}

    void Clear() override;
    void AddLine(std::string_view line) override;

    // Shows in the widget what was added since the last time.
    void flush();

  private:
    QPlainTextEdit& box_;
    // Lines added but not shown yet, with "\n" for each CR LF.
    QString pending_;
    // The context of a queued flush; gone with this object, so a queued call never outlives it.
    QObject flushContext_;
    bool flushQueued_ = false;
};

}  // namespace haldrin::ui
