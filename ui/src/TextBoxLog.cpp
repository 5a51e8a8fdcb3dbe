#include "haldrin/ui/TextBoxLog.h"

#include <QMetaObject>
#include <QPlainTextEdit>
#include <QString>
#include <QTextCursor>
#include <QTextDocument>
#include <string_view>

namespace haldrin::ui {
namespace {

// The widget keeps lines as paragraphs: each CR LF becomes one paragraph break.
QString ForDisplay(std::string_view text) {
    QString shown = QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return shown;
}

}  // namespace

void TextBoxLog::ReplaceText(const core::LogText& text) {
    // The widget shows the first inWidget_ bytes of text_; a text that extends text_ starts
    // with them too, so only its tail is missing.
    if (text.Extends(text_)) {
        text_ = text;
        if (inWidget_ < text_.size() && !flushQueued_) {
            flushQueued_ = true;
            QMetaObject::invokeMethod(
                &flushContext_,
                [this] {
                    flushQueued_ = false;
                    Flush();
                },
                Qt::QueuedConnection);
        }
        return;
    }
    box_.setPlainText(ForDisplay(text.view()));
    text_ = text;
    inWidget_ = text_.size();
}

void TextBoxLog::Flush() {
    if (inWidget_ >= text_.size()) return;
    if (inWidget_ == 0) {
        // Into an empty widget: an insert at its cursor would carry the cursor to the end.
        box_.setPlainText(ForDisplay(text_.view()));
    } else {
        // A cursor of its own, not the widget's: the view stays where it is.
        QTextCursor end(box_.document());
        end.movePosition(QTextCursor::End);
        end.insertText(ForDisplay(text_.view().substr(inWidget_)));
    }
    inWidget_ = text_.size();
}

}  // namespace haldrin::ui
