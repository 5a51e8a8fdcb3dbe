#include "haldrin/ui/TextBoxLog.h"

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
    if (!shown_.empty() && text.Extends(shown_)) {
        if (text.size() > shown_.size()) {
            // A cursor of its own, not the widget's: the view stays where it is.
            QTextCursor end(box_.document());
            end.movePosition(QTextCursor::End);
            end.insertText(ForDisplay(text.view().substr(shown_.size())));
        }
    } else {
        box_.setPlainText(ForDisplay(text.view()));
    }
    shown_ = text;
}

}  // namespace haldrin::ui
