#include "haldrin/ui/ResponsiveFileSystem.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>
#include <atomic>
#include <exception>
#include <string>
#include <thread>

namespace haldrin::ui {
namespace {

// Installed on the application while a copy runs: drops everything the user does, lets
// everything else (paint, expose, timers, queued calls, the window system's own traffic) through.
class InputHold : public QObject {
  public:
    InputHold() { QCoreApplication::instance()->installEventFilter(this); }
    ~InputHold() override { QCoreApplication::instance()->removeEventFilter(this); }
    InputHold(const InputHold&) = delete;
    InputHold& operator=(const InputHold&) = delete;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (!isUserInput(event->type())) return false;
        // Refused as well as dropped: whoever sent a close request is told it was refused.
        event->ignore();
        return true;
    }

  private:
    static bool isUserInput(QEvent::Type type) {
        switch (type) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::NonClientAreaMouseButtonPress:
            case QEvent::NonClientAreaMouseButtonRelease:
            case QEvent::NonClientAreaMouseButtonDblClick:
            case QEvent::Wheel:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::ShortcutOverride:
            case QEvent::Shortcut:
            case QEvent::InputMethod:
            case QEvent::TouchBegin:
            case QEvent::TouchUpdate:
            case QEvent::TouchEnd:
            case QEvent::TouchCancel:
            case QEvent::TabletPress:
            case QEvent::TabletRelease:
            case QEvent::ContextMenu:
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
            case QEvent::Close:
                return true;
            default:
                return false;
        }
    }
};

}  // namespace

void runWithWindowsAlive(const std::function<void()>& work) {
    if (QCoreApplication::instance() == nullptr) {
        work();
        return;
    }
    const InputHold hold;
    QObject wakeUp;  // receives the worker's last word on this thread
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        done.store(true);
        QMetaObject::invokeMethod(
            &wakeUp, [] {}, Qt::QueuedConnection);
    });
    // Events are handled until the worker is done, not until an event loop is told to exit: an
    // exit asked of every loop (the application quitting) must neither cut the wait short nor
    // leave the copy running while a handler runs.
    while (!done.load()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

void ResponsiveFileSystem::PrepareCopy(const std::string& source, const std::string& destination,
                                       bool overwrite, core::CopyKinds kinds) {
    runWithWindowsAlive([&] { inner_.PrepareCopy(source, destination, overwrite, kinds); });
}

void ResponsiveFileSystem::Copy(core::EntryKind kind, const std::string& source,
                                const std::string& destination, bool overwrite) {
    runWithWindowsAlive([&] { inner_.Copy(kind, source, destination, overwrite); });
}

}  // namespace haldrin::ui
