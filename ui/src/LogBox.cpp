#include "haldrin/ui/LogBox.h"

#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

namespace haldrin::ui {

void LogBox::Clear() {
    pending_.clear();
    box_.clear();
}

void LogBox::AddLine(std::string_view line) {
    // The widget keeps lines as paragraphs: each CR LF becomes one paragraph break.
    QString shown = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    pending_ += shown;
    if (flushQueued_) return;
    flushQueued_ = true;
    QMetaObject::invokeMethod(
        &flushContext_,
        [this] {
            flushQueued_ = false;
            flush();
        },
        Qt::QueuedConnection);
}

void LogBox::flush() {
    if (pending_.isEmpty()) return;
    if (box_.document()->isEmpty()) {
        // Into an empty widget: an insert at its cursor would carry the cursor to the end.
        box_.setPlainText(pending_);
    } else {
        // A cursor of its own, not the widget's: the view stays where it is.
        QTextCursor end(box_.document());
        end.movePosition(QTextCursor::End);
        end.insertText(pending_);
    }
    pending_.clear();
}

}  // namespace haldrin::ui
