// The window while a run onto a share waits for a server that went away: it paints, the run gives
// up within its bound and says so, and the next 実行, once the server is back, copies everything.
// The share is played by the engine's calls on a local disk, watched as a share.
#include <sys/sendfile.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Entries.h"
#include "Harness.h"
#include "ServerWatch.h"
#include "SysCalls.h"
#include "TreeState.h"
#include "WindowTestMain.h"
#include "haldrin/ui/ControlNames.h"

using haldrin::testing::DescribeTree;
using haldrin::ui::MainWindow;
using haldrin::uitest::find;
using haldrin::uitest::Harness;
using haldrin::uitest::kSep;
using haldrin::uitest::PaintCounter;
using haldrin::uitest::settingsBytes;
using std::chrono::milliseconds;
namespace names = haldrin::ui::names;

namespace {

constexpr milliseconds kAnswerWithin{300};
// A run that never gives up is held no longer than this, so that the test fails instead of hanging.
constexpr milliseconds kAtMost{20'000};

// The engine's calls: the first write of a file's bytes finds the server gone, and every write and
// question to the share waits until Resume().
class AwayServerCalls : public haldrin::engine::SysCalls {
  public:
    AwayServerCalls() { haldrin::engine::SetSysCalls(this); }
    ~AwayServerCalls() override { haldrin::engine::SetSysCalls(nullptr); }
    AwayServerCalls(const AwayServerCalls&) = delete;
    AwayServerCalls& operator=(const AwayServerCalls&) = delete;

    void Resume() {
        const std::lock_guard lock(mutex_);
        away_ = false;
        changed_.notify_all();
    }
    bool someoneHeld() {
        const std::lock_guard lock(mutex_);
        return held_ > 0;
    }

    ssize_t CopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset,
                          std::size_t length) override {
        Write();
        return SysCalls::CopyFileRange(in, inOffset, out, outOffset, length);
    }
    ssize_t Sendfile(int out, int in, off_t* offset, std::size_t count) override {
        Write();
        return SysCalls::Sendfile(out, in, offset, count);
    }
    ssize_t Pwrite(int fd, const void* data, std::size_t length, off_t offset) override {
        Write();
        return SysCalls::Pwrite(fd, data, length, offset);
    }
    int Statfs(const char* path, struct statfs* fs) override {
        Hold();
        return SysCalls::Statfs(path, fs);
    }

  private:
    void Write() {
        {
            const std::lock_guard lock(mutex_);
            if (!wentAway_) away_ = wentAway_ = true;
        }
        Hold();
    }
    void Hold() {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.wait_for(lock, kAtMost, [this] { return !away_; });
        --held_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool away_ = false;
    bool wentAway_ = false;
    int held_ = 0;
};

}  // namespace

class ServerAwayWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void aRunWhoseServerWentAwayGivesUpAndTheNextOneCopies() {
        Harness h;
        haldrin::platform::StdFileSystem watched({.serverAnswersWithin = kAnswerWithin,
                                                  .serverAskedEvery = milliseconds(50),
                                                  .watchEveryDisk = true});
        h.files = &watched;
        h.tree.file("app/配布ファイル/sub/inner.txt", "in");
        h.tree.file("app/配布ファイル/a.txt", "A");
        h.tree.file("app/fname.txt", settingsBytes(h.dest() + kSep + "\r\n"));
        const QPointer<MainWindow> window = h.startMainWindow();
        auto* logBox = find<QPlainTextEdit>(window, names::logBox);
        auto* runButton = find<QPushButton>(window, names::runButton);
        const PaintCounter painted(logBox->viewport());
        AwayServerCalls calls;

        // Runs on the window's thread while it is inside the 実行 click's handler.
        int paintsBefore = -1;
        int paintsWhileHeld = -1;
        QTimer poll;
        poll.setInterval(1);
        connect(&poll, &QTimer::timeout, &poll, [&] {
            if (!calls.someoneHeld()) return;
            if (paintsBefore < 0) {
                paintsBefore = painted.paints;
                logBox->viewport()->update();
                return;
            }
            if (painted.paints > paintsBefore) {
                paintsWhileHeld = painted.paints;
                poll.stop();
            }
        });
        poll.start();

        const auto start = std::chrono::steady_clock::now();
        QTest::mouseClick(runButton, Qt::LeftButton);
        const auto took = std::chrono::steady_clock::now() - start;
        poll.stop();

        QVERIFY(took >= kAnswerWithin);
        QVERIFY(took < kAtMost);
        QVERIFY2(paintsWhileHeld > paintsBefore,
                 qPrintable(QStringLiteral("%1 paints before, %2 while the call was held")
                                .arg(paintsBefore)
                                .arg(paintsWhileHeld)));
        QCOMPARE(h.messages.shown.size(), std::size_t{1});
        QCOMPARE(h.messages.shown.front().prompt, std::string("コピーが失敗しました。"));
        const std::string said = h.diagnostics.str();
        QVERIFY2(said.find("the server stopped answering") != std::string::npos, said.c_str());
        QVERIFY2(said.find(h.dest()) != std::string::npos, said.c_str());

        // The server is back: the run left behind ends, and the next 実行 copies everything.
        calls.Resume();
        const auto until = std::chrono::steady_clock::now() + kAtMost;
        while (haldrin::engine::ThreadsLeftBehind() != 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        QCOMPARE(haldrin::engine::ThreadsLeftBehind(), std::size_t{0});
        QTest::mouseClick(runButton, Qt::LeftButton);
        QCOMPARE(h.messages.shown.size(), std::size_t{2});
        QCOMPARE(h.messages.shown.back().prompt, std::string("コピーが終了しました。"));
        QCOMPARE(logBox->toPlainText(),
                 QStringLiteral("subをコピーしました。\na.txtをコピーしました。\n"));
        QCOMPARE(DescribeTree(h.dest()), std::string("a.txt=A\nsub/\nsub/inner.txt=in\n"));
    }
};

HALDRIN_WINDOW_TEST_MAIN(ServerAwayWindowTest)
#include "ServerAwayWindowTest.moc"
