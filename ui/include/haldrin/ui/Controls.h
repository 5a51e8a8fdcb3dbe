#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QString>
#include <string>

#include "haldrin/base/Failure.h"
#include "haldrin/core/ports/RuntimeServices.h"
#include "haldrin/core/ports/MessageBox.h"

class QKeyEvent;

// What both windows build their controls from.

namespace haldrin::ui {

// Paths and texts cross between the core (narrow text in the locale's encoding) and Qt here.
QString ToQt(const std::string& text);
std::string FromQt(const QString& text);

// A push button that Enter and Return click while it has the focus, as Space does. It is never
// a default button, so Enter elsewhere in the window does nothing.
class PushButton : public QPushButton {
  public:
    PushButton(const QString& text, QWidget* parent);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// A top-level window with a title bar, minimise and close boxes, no maximise box and a sizable
// border, carrying the program's icon, its client area centred on the primary screen. It is
// destroyed when it closes.
void SetUpWindow(QWidget& window, const char* name, const QString& caption, QSize clientSize);

// Names a control and puts it at a fixed place in its window.
template <typename Control>
Control* Place(Control* control, const char* name, QRect geometry) {
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(geometry);
    return control;
}

// A one-line box that the user can select and copy from but never edit.
QLineEdit* MakePathBox(QWidget* parent);

// Replaces a path box's text, showing its beginning.
void SetPathBoxText(QLineEdit& box, const QString& text);

// Shows a failure that no handler guards: `what` names the file or folder in Japanese, the
// system's reason follows.
void ReportFailure(core::MessageBox& messages, const QString& what,
                   const Failure& failure);

}  // namespace haldrin::ui
