#include <xcb/xproto.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QByteArray>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Entries.h"
#include "Harness.h"
#include "TreeState.h"
#include "WindowTestMain.h"
#include "haldrin/platform/QtMessageBox.h"
#include "haldrin/ui/ControlNames.h"

using haldrin::testing::DescribeTree;
using haldrin::testing::ReadFile;
using haldrin::ui::FolderDialog;
using haldrin::ui::MainWindow;
using haldrin::uitest::click;
using haldrin::uitest::Harness;
using haldrin::uitest::isGone;
using haldrin::uitest::theDialog;
namespace names = haldrin::ui::names;

namespace {

// What the X server tells the program once another client has destroyed the window (xdotool
// windowclose), handed to the application's native event filters as the xcb platform does.
void destroyNativeWindow(QWidget* window) {
    xcb_destroy_notify_event_t event{};
    event.response_type = XCB_DESTROY_NOTIFY;
    event.event = static_cast<xcb_window_t>(window->internalWinId());
    event.window = event.event;
    qintptr result = 0;
    QAbstractEventDispatcher::instance()->filterNativeEvent(
        QByteArrayLiteral("xcb_generic_event_t"), &event, &result);
    QCoreApplication::processEvents();
}

// Whether any window of the program is still open: the program ends when none is.
bool anyWindowOpen() {
    haldrin::uitest::deleteClosedWindows();
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) return true;
    }
    return false;
}

// The real file system, except that the run's first copy call first has the windows named by
// `lose` lose their native windows, on the window's thread, and waits until that has been seen.
class LosingFileSystem : public haldrin::core::FileSystem {
  public:
    explicit LosingFileSystem(haldrin::core::FileSystem& inner) : inner_(inner) {}

    haldrin::core::Listing List(const std::string& folder) override { return inner_.List(folder); }
    bool IsSameFolder(const std::string& a, const std::string& b) override {
        return inner_.IsSameFolder(a, b);
    }
    void PrepareCopy(const std::string& source, const std::string& destination, bool overwrite,
                     haldrin::core::CopyKinds kinds) override {
        inner_.PrepareCopy(source, destination, overwrite, kinds);
    }
    void Copy(haldrin::core::EntryKind kind, const std::string& source,
              const std::string& destination, bool overwrite) override {
        loseWindows();
        inner_.Copy(kind, source, destination, overwrite);
    }

    std::vector<QPointer<QWidget>> lose;
    std::atomic<bool> lost{false};

  private:
    // Runs beside the event loop, as the copy does.
    void loseWindows() {
        if (lost.exchange(true)) return;
        std::atomic<bool> seen{false};
        QMetaObject::invokeMethod(
            qApp,
            [this, &seen] {
                for (const QPointer<QWidget>& window : lose) {
                    if (window) destroyNativeWindow(window);
                }
                seen = true;
            },
            Qt::QueuedConnection);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!seen && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    haldrin::core::FileSystem& inner_;
};

// Records, as each message is shown, which windows are still open, after the windows in `lose`
// have lost their native windows while it shows.
class WatchingMessageBox : public haldrin::testing::RecordingMessageBox {
  public:
    void Show(const std::string& prompt, haldrin::core::MessageStyle style,
              const std::string& title) override {
        for (const QPointer<QWidget>& window : lose) {
            if (window) destroyNativeWindow(window);
        }
        haldrin::uitest::deleteClosedWindows();
        openAtTheBox = 0;
        for (const QPointer<QWidget>& window : watched) {
            if (window && window->isVisible()) ++openAtTheBox;
        }
        RecordingMessageBox::Show(prompt, style, title);
    }
    std::vector<QPointer<QWidget>> lose;
    std::vector<QPointer<QWidget>> watched;
    int openAtTheBox = -1;
};

}  // namespace

class WindowLossTest : public QObject {
    Q_OBJECT

  private slots:
    void theMainWindowLostClosesAsByItsCloseBoxAndTheProgramEnds() {
        Harness h;
        h.tree.file("app/fname.txt", h.dest() + "/\r\n");
        const QPointer<MainWindow> window = h.startMainWindow();
        QVERIFY(window->internalWinId() != 0);

        destroyNativeWindow(window);

        QVERIFY(isGone(window));
        QVERIFY(!anyWindowOpen());
        QCOMPARE(ReadFile(h.settingsFile()), h.dest() + "/\r\n");
        QCOMPARE(h.ends, 0);
        QVERIFY(h.messages.shown.empty());
    }

    void withTheDialogOpenTheProgramEndsWhenBothAreLost() {
        Harness h;
        const QPointer<MainWindow> window = h.startMainWindow();
        click(window, names::browseButton);
        const QPointer<FolderDialog> dialog = theDialog();
        QVERIFY(dialog);

        destroyNativeWindow(window);
        QVERIFY(isGone(window));
        QVERIFY(!isGone(dialog));
        QVERIFY(dialog->isVisible());

        destroyNativeWindow(dialog);
        QVERIFY(isGone(dialog));
        QVERIFY(!anyWindowOpen());
    }

    void aWindowLostDuringACopyClosesAfterTheRunAndItsBox_data() {
        QTest::addColumn<bool>("loseMain");
        QTest::addColumn<bool>("loseDialog");
        QTest::addColumn<bool>("atTheBox");  // else while the copy runs
        QTest::newRow("the main window") << true << false << false;
        QTest::newRow("the folder dialog") << false << true << false;
        QTest::newRow("both") << true << true << false;
        QTest::newRow("the main window while the box shows") << true << false << true;
    }

    void aWindowLostDuringACopyClosesAfterTheRunAndItsBox() {
        QFETCH(bool, loseMain);
        QFETCH(bool, loseDialog);
        QFETCH(bool, atTheBox);
        Harness h;
        LosingFileSystem losing(h.realFiles);
        WatchingMessageBox messages;
        h.files = &losing;
        h.tree.file("app/配布ファイル/sub/inner.txt", "in");
        h.tree.file("app/配布ファイル/a.txt", "A");
        h.tree.file("app/fname.txt", h.dest() + "/\r\n");
        // The harness's services hold its message box; this one watches instead.
        haldrin::ui::MainWindowServices services{
            h.runtime,         messages, *h.files, h.diagnostics, [&h] { return h.volumes; },
            [&h] { ++h.ends; }};
        const QPointer<MainWindow> window = new MainWindow(h.state, std::move(services));
        window->show();
        click(window, names::browseButton);
        const QPointer<FolderDialog> dialog = theDialog();
        QVERIFY(dialog);
        std::vector<QPointer<QWidget>>& lose = atTheBox ? messages.lose : losing.lose;
        if (loseMain) lose.emplace_back(window.data());
        if (loseDialog) lose.emplace_back(dialog.data());
        messages.watched = {window.data(), dialog.data()};

        click(window, names::runButton);

        QCOMPARE(losing.lost.load(), true);
        QCOMPARE(messages.shown.size(), std::size_t{1});
        QCOMPARE(messages.shown.front().prompt, std::string("コピーが終了しました。"));
        QCOMPARE(messages.openAtTheBox, 2);  // nothing closed before the box was answered
        QCOMPARE(DescribeTree(h.dest()), std::string("a.txt=A\nsub/\nsub/inner.txt=in\n"));
        QCOMPARE(isGone(window), loseMain);
        QCOMPARE(isGone(dialog), loseDialog);
        QCOMPARE(anyWindowOpen(), !(loseMain && loseDialog));
        QCOMPARE(ReadFile(h.settingsFile()), h.dest() + "/\r\n");
        QCOMPARE(h.ends, 0);
        if (window) delete window.data();
    }

    void aMessageBoxLostCountsAsAnswered() {
        haldrin::platform::QtMessageBox box;
        bool lost = false;
        bool stillOpen = false;
        // Runs inside the box's own event loop; the second one ends a box that stayed open, so
        // that a fault fails the test instead of hanging it.
        QTimer::singleShot(0, [&] {
            if (QWidget* shown = QApplication::activeModalWidget()) {
                lost = true;
                destroyNativeWindow(shown);
            }
        });
        QTimer::singleShot(std::chrono::seconds(120), [&] {
            if (QWidget* shown = QApplication::activeModalWidget()) {
                stillOpen = true;
                shown->close();
            }
        });

        box.Show("コピーが終了しました。", haldrin::core::MessageStyle::Information, "処理終了");

        QVERIFY(lost);
        QVERIFY(!stillOpen);
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
    }
};

HALDRIN_WINDOW_TEST_MAIN(WindowLossTest)
#include "WindowLossTest.moc"
