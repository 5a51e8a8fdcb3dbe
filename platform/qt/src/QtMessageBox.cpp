#include "haldrin/platform/QtMessageBox.h"

#include <QMessageBox>
#include <QString>

namespace haldrin::platform {

void QtMessageBox::Show(const std::string& prompt, core::MessageStyle style,
                        const std::string& title) {
    const QMessageBox::Icon icon =
        style == core::MessageStyle::Critical ? QMessageBox::Critical : QMessageBox::Information;
    QMessageBox box(icon, QString::fromLocal8Bit(title), QString::fromLocal8Bit(prompt),
                    QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

}  // namespace haldrin::platform
