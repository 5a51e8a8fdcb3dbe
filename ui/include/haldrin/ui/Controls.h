#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QString>
#include <string>

#include "haldrin/base/Failure.h"
#include "haldrin/core/ports/MessageBox.h"

class QKeyEvent;

// What both windows build their controls from.

namespace haldrin::ui {

// Texts cross between the core (UTF-8, on every system) and Qt here. A path is
// kept as its bytes; toQt only makes the text that shows it, which may be lossy for a name that
// is not valid UTF-8, so a path never comes back from a widget's text.
QString toQt(const std::string& text);
std::string fromQt(const QString& text);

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
void setUpWindow(QWidget& window, const char* name, const QString& caption, QSize clientSize);

// Names a control and puts it at a fixed place in its window.
template <typename Control>
Control* place(Control* control, const char* name, QRect geometry) {
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(geometry);
    return control;
}

// A one-line box that the user can select and copy from but never edit.
QLineEdit* makePathBox(QWidget* parent);

// Shows the path `bytes` in a path box, from its beginning.
void showPath(QLineEdit& box, const std::string& bytes);

// Shows a failure that no handler guards: `what` names the file or folder in Japanese, the
// system's reason follows.
void reportFailure(core::MessageBox& messages, const QString& what, const Failure& failure);

}  // namespace haldrin::ui
