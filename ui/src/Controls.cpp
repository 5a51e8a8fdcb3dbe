#include "haldrin/ui/Controls.h"

#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QScreen>
#include <QStyle>

namespace haldrin::ui {
namespace {

// Some window managers (openbox among them) offer to maximise a sizable window whatever its
// hints say; the window then goes straight back to its normal size.
class RefuseMaximise : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::WindowStateChange) {
            auto* window = static_cast<QWidget*>(watched);
            if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) {
                window->setWindowState(window->windowState() &
                                       ~(Qt::WindowMaximized | Qt::WindowFullScreen));
            }
        }
        // The filter reacts to the event but does not swallow it, so the window still handles it
        // too.
        return false;
    }
};

}  // namespace

QString toQt(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string fromQt(const QString& text) { return text.toUtf8().toStdString(); }

PushButton::PushButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setAutoDefault(false);
    setDefault(false);
}

void PushButton::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier) {
        // A held key sends repeats; the first press clicks, and the repeats are accepted without
        // effect.
        if (!event->isAutoRepeat()) click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void setUpWindow(QWidget& window, const char* name, const QString& caption, QSize clientSize) {
    window.setObjectName(QString::fromLatin1(name));
    window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint);
    window.setWindowTitle(caption);
    window.setWindowIcon(QIcon(QStringLiteral(":/haldrin/haldrin.ico")));
    window.setAttribute(Qt::WA_DeleteOnClose);
    window.installEventFilter(new RefuseMaximise(&window));
    QRect area(QPoint(0, 0), clientSize);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Centred in the area panels leave free: a 312 x 320 window in 1920 x 1080 lands at (804,
        // 380).
        area = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, clientSize,
                                   screen->availableGeometry());
    }
    window.setGeometry(area);
}

QLineEdit* makePathBox(QWidget* parent) {
    auto* box = new QLineEdit(parent);
    box->setReadOnly(true);
    box->setFocusPolicy(Qt::StrongFocus);
    return box;
}

void showPath(QLineEdit& box, const std::string& bytes) {
    box.setText(toQt(bytes));
    // setText leaves the cursor at the end, which would scroll the start of a long path out of
    // view.
    box.setCursorPosition(0);
}

void reportFailure(core::MessageBox& messages, const QString& what, const Failure& failure) {
    const QString prompt = what + QStringLiteral("\n理由: ") + toQt(failure.reason());
    messages.Show(fromQt(prompt), core::MessageStyle::Critical, "エラー");
}

}  // namespace haldrin::ui
