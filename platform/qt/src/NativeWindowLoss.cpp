/*
 * Listens to the application's raw xcb events for the destruction of one widget's native window
 * and then calls back. The watch is a child object of the widget, so Qt deletes it along with the
 * widget, and it takes itself off the application's filters as it goes. It returns false for every
 * event, so Qt still handles them all.
 */
#include "haldrin/platform/NativeWindowLoss.h"

#include <xcb/xproto.h>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace haldrin::platform {
namespace {

class NativeWindowWatch : public QObject, public QAbstractNativeEventFilter {
  public:
    NativeWindowWatch(QWidget& window, std::function<void()> lost)
        : QObject(&window), window_(&window), lost_(std::move(lost)) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~NativeWindowWatch() override {
        // The application object may already be gone when the widget is destroyed.
        if (QCoreApplication* app = QCoreApplication::instance()) {
            app->removeNativeEventFilter(this);
        }
    }
    NativeWindowWatch(const NativeWindowWatch&) = delete;
    NativeWindowWatch& operator=(const NativeWindowWatch&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t" || !window_) return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit only marks events sent by another client, so it is masked off.
        if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY) return false;
        const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
        // Qt's own destruction of the window comes only after the widget (and this watch) has
        // gone, or once the widget has a native window of another number.
        const WId id = window_->internalWinId();
        // internalWinId, unlike winId, does not create a native window; 0 means there is none.
        if (id == 0 || destroyed->window != id) return false;
        // Queued, so `lost` runs from the event loop and not inside the filter, and is dropped if
        // the watch goes first.
        QMetaObject::invokeMethod(this, lost_, Qt::QueuedConnection);
        return false;
    }

  private:
    QPointer<QWidget> window_;
    std::function<void()> lost_;
};

}  // namespace

void WhenNativeWindowDestroyed(QWidget& window, std::function<void()> lost) {
    new NativeWindowWatch(window, std::move(lost));
}

}  // namespace haldrin::platform
