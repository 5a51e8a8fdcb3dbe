#include "haldrin/platform/QtMessageBox.h"

#include <QMessageBox>
#include <QString>

#include "haldrin/platform/NativeWindowLoss.h"

namespace haldrin::platform {

void QtMessageBox::Show(const std::string& prompt, core::MessageStyle style,
                        const std::string& title) {
    const QMessageBox::Icon icon =
        style == core::MessageStyle::Critical ? QMessageBox::Critical : QMessageBox::Information;
    QMessageBox box(icon, QString::fromUtf8(title), QString::fromUtf8(prompt), QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    // A box whose window another program destroyed can no longer be answered: it counts as
    // answered, or the program would wait for it for ever.
    WhenNativeWindowDestroyed(box, [&box] { box.done(QMessageBox::Ok); });
    box.exec();
}

}  // namespace haldrin::platform
