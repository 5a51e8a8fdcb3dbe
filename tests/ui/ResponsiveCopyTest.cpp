#include <QCloseEvent>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "Entries.h"
#include "Harness.h"
#include "TreeState.h"
#include "WindowTestMain.h"
#include "haldrin/base/Failure.h"
#include "haldrin/ui/ControlNames.h"
#include "haldrin/ui/ResponsiveFileSystem.h"

using haldrin::Failure;
using haldrin::testing::DescribeTree;
using haldrin::testing::ReadFile;
using haldrin::ui::MainWindow;
using haldrin::ui::runWithWindowsAlive;
using haldrin::uitest::find;
using haldrin::uitest::Harness;
using haldrin::uitest::isGone;
using haldrin::uitest::kSep;
using haldrin::uitest::PaintCounter;
using haldrin::uitest::settingsBytes;
namespace names = haldrin::ui::names;

namespace {

// A gate that a copy waits at until the test opens it. Waiting is bounded only so that a window
// that never lets the test run ends the test with a failure rather than hanging it.
class Gate {
  public:
    void waitUntilOpen() {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        if (!changed_.wait_for(lock, std::chrono::minutes(2), [this] { return open_; })) {
            gaveUp_ = true;
        }
        waiting_ = false;
    }
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool someoneWaits() {
        const std::lock_guard lock(mutex_);
        return waiting_;
    }
    bool gaveUp() {
        const std::lock_guard lock(mutex_);
        return gaveUp_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool waiting_ = false;
    bool gaveUp_ = false;
};

// The real file system, except that the first copy call of all waits at the gate, and every
// plan and copy call is counted.
class GatedFileSystem : public haldrin::core::FileSystem {
  public:
    explicit GatedFileSystem(haldrin::core::FileSystem& inner) : inner_(inner) {}

    haldrin::core::Listing List(const std::string& folder) override { return inner_.List(folder); }
    bool IsSameFolder(const std::string& a, const std::string& b) override {
        return inner_.IsSameFolder(a, b);
    }
    void PrepareCopy(const std::string& source, const std::string& destination, bool overwrite,
                     haldrin::core::CopyKinds kinds) override {
        count(plans_);
        inner_.PrepareCopy(source, destination, overwrite, kinds);
    }
    void Copy(haldrin::core::EntryKind kind, const std::string& source,
              const std::string& destination, bool overwrite) override {
        if (count(copies_) == 1) gate.waitUntilOpen();
        inner_.Copy(kind, source, destination, overwrite);
    }

    int planCount() {
        const std::lock_guard lock(mutex_);
        return plans_;
    }
    int copyCount() {
        const std::lock_guard lock(mutex_);
        return copies_;
    }

    Gate gate;

  private:
    int count(int& counter) {
        const std::lock_guard lock(mutex_);
        return ++counter;
    }

    haldrin::core::FileSystem& inner_;
    std::mutex mutex_;
    int plans_ = 0;   // guarded by mutex_
    int copies_ = 0;  // guarded by mutex_
};

// What the test saw and did while the copy was held at the gate.
struct DuringTheCopy {
    bool reached = false;
    QString log;
    int paintsBefore = 0;
    int paintsAfter = -1;
    bool windowStillThere = false;
};

}  // namespace

class ResponsiveCopyTest : public QObject {
    Q_OBJECT

  private slots:
    void whileACopyRunsTheWindowPaintsAndIgnoresTheUser() {
        Harness h;
        GatedFileSystem gated(h.realFiles);
        h.files = &gated;
        h.tree.file("app/配布ファイル/sub/inner.txt", "in");
        h.tree.file("app/配布ファイル/a.txt", "A");
        h.tree.file("app/fname.txt", settingsBytes(h.dest() + kSep + "\r\n"));
        const QPointer<MainWindow> window = h.startMainWindow();
        auto* logBox = find<QPlainTextEdit>(window, names::logBox);
        auto* runButton = find<QPushButton>(window, names::runButton);
        const PaintCounter painted(logBox->viewport());
        DuringTheCopy seen;

        // Runs on the window's thread, which is inside the 実行 click's handler by then: only an
        // event loop running there can get it called.
        QTimer poll;
        poll.setInterval(1);
        connect(&poll, &QTimer::timeout, &poll, [&] {
            if (!gated.gate.someoneWaits()) return;
            poll.stop();
            seen.reached = true;
            seen.log = logBox->toPlainText();
            seen.paintsBefore = painted.paints;
            logBox->viewport()->update();
            // The paint is queued; a second timer looks once it has had its turn.
            QTimer::singleShot(0, logBox, [&] {
                QCoreApplication::sendPostedEvents();
                seen.paintsAfter = painted.paints;
                // The user tries everything that could start or end something.
                QTest::mouseClick(runButton, Qt::LeftButton);
                runButton->setFocus();
                QTest::keyClick(runButton, Qt::Key_Space);
                QTest::keyClick(runButton, Qt::Key_Return);
                QTest::mouseClick(find<QPushButton>(window, names::exitButton), Qt::LeftButton);
                QTest::mouseClick(find<QPushButton>(window, names::browseButton), Qt::LeftButton);
                QCloseEvent closeBox;  // as the window system sends it for the close box
                QCoreApplication::sendEvent(window->windowHandle(), &closeBox);
                window->close();
                QCoreApplication::processEvents();
                seen.windowStillThere = !isGone(window) && window->isVisible();
                gated.gate.open();
            });
        });
        poll.start();

        QTest::mouseClick(runButton, Qt::LeftButton);
        poll.stop();

        QVERIFY(!gated.gate.gaveUp());
        QVERIFY(seen.reached);
        QCOMPARE(seen.log, QStringLiteral("subをコピーしました。\na.txtをコピーしました。\n"));
        QVERIFY(seen.windowStillThere);
        // Nothing the user did reached a handler, then or once the copy had ended.
        QCoreApplication::processEvents();
        QVERIFY(!isGone(window));
        QVERIFY(window->isVisible());
        QCOMPARE(gated.planCount(), 1);
        QCOMPARE(gated.copyCount(), 2);  // the one run's copy of its folders and of its files
        QCOMPARE(h.ends, 0);
        QCOMPARE(ReadFile(h.settingsFile()), settingsBytes(h.dest() + kSep + "\r\n"));
        QVERIFY(haldrin::uitest::openDialogs().empty());
        QCOMPARE(h.messages.shown.size(), std::size_t{1});
        QCOMPARE(h.messages.shown.front().prompt, std::string("コピーが終了しました。"));
        QCOMPARE(logBox->toPlainText(),
                 QStringLiteral("subをコピーしました。\na.txtをコピーしました。\n"));
        QCOMPARE(DescribeTree(h.dest()), std::string("a.txt=A\nsub/\nsub/inner.txt=in\n"));

        // The window answers the user again.
        QTest::mouseClick(runButton, Qt::LeftButton);
        QCOMPARE(gated.planCount(), 2);
        QCOMPARE(gated.copyCount(), 4);
        QCOMPARE(h.messages.shown.size(), std::size_t{2});

        // Last, so that everything above is checked wherever it runs.
        if (haldrin::uitest::underWine()) QSKIP(haldrin::uitest::kNoNativeWindowUnderWine);
        QVERIFY2(seen.paintsAfter > seen.paintsBefore,
                 qPrintable(QStringLiteral("%1 paints before, %2 after")
                                .arg(seen.paintsBefore)
                                .arg(seen.paintsAfter)));
    }

    void theWorkRunsElsewhereAndWhatItThrowsComesBack() {
        const std::thread::id here = std::this_thread::get_id();
        std::thread::id there = here;
        runWithWindowsAlive([&] { there = std::this_thread::get_id(); });
        QVERIFY(there != here);

        try {
            runWithWindowsAlive([] { throw Failure("copy", "/some/file", "disk full"); });
            QFAIL("nothing was thrown");
        } catch (const Failure& failure) {
            QCOMPARE(failure.path(), std::string("/some/file"));
            QCOMPARE(failure.reason(), std::string("disk full"));
        }
        QVERIFY_THROWS_EXCEPTION(std::overflow_error,
                                 runWithWindowsAlive([] { throw std::overflow_error("many"); }));
    }

    // Last of this class: the exit it asks for stays asked.
    void anExitAskedOfEveryLoopDoesNotStopTheEvents() {
        Gate gate;
        QTimer::singleShot(0, [&] {
            QCoreApplication::exit(3);  // what the application quitting does
            // Only events still handled after that can let the work end.
            QTimer::singleShot(0, [&] { gate.open(); });
        });
        runWithWindowsAlive([&] { gate.waitUntilOpen(); });
        QVERIFY(!gate.gaveUp());
    }
};

HALDRIN_WINDOW_TEST_MAIN(ResponsiveCopyTest)
#include "ResponsiveCopyTest.moc"
