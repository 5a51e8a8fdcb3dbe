/*
 * Checks how the log box passes added lines on to a plain text widget. Lines are held back until
 * flush is called or the event loop runs, and Clear empties the widget and drops whatever is still
 * waiting. The tests compare the widget's text, its block count and the document's change signals.
 */
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <string>
#include <string_view>
#include <vector>

#include "WindowTestMain.h"
#include "haldrin/ui/LogBox.h"

using haldrin::ui::LogBox;

namespace {

// What a copy run adds for each item.
void AddLine(LogBox& log, const std::string& name) { log.AddLine(name + "をコピーしました。\r\n"); }

}  // namespace

class LogBoxTest : public QObject {
    Q_OBJECT

  private slots:
    void linesKeepCrLfAndEachCostsOnlyItself() {
        QPlainTextEdit box;
        LogBox log(box);
        QSignalSpy changes(box.document(), &QTextDocument::contentsChange);

        log.Clear();
        for (const char* name : {"sub", "a.txt", "配布.txt"}) {
            AddLine(log, name);
            // Flushing after each line makes every line an update of its own, which the signal
            // checks below depend on.
            log.flush();
        }

        QCOMPARE(box.toPlainText(),
                 QStringLiteral("subをコピーしました。\na.txtをコピーしました。\n"
                                "配布.txtをコピーしました。\n"));
        // Three lines that each end in a line break leave a fourth, empty block.
        QCOMPARE(box.document()->blockCount(), 4);

        // After the first line, each update inserts its own line at the end and removes nothing.
        const QString second = QStringLiteral("a.txtをコピーしました。\n");
        const QString third = QStringLiteral("配布.txtをコピーしました。\n");
        // Lengths are in UTF-16 units with the line break counted once: 13 for the first line and
        // 15 for the second, so the third must be inserted at 28.
        const qsizetype firstLength = QStringLiteral("subをコピーしました。\n").size();
        QVERIFY(changes.size() >= 2);
        const QList<QVariant>& last = changes.at(changes.size() - 1);
        const QList<QVariant>& before = changes.at(changes.size() - 2);
        // The signal's arguments are the position, the characters removed and the characters
        // added.
        QCOMPARE(before.at(0).toLongLong(), firstLength);
        QCOMPARE(before.at(1).toLongLong(), 0);
        QCOMPARE(before.at(2).toLongLong(), second.size());
        QCOMPARE(last.at(0).toLongLong(), firstLength + second.size());
        QCOMPARE(last.at(1).toLongLong(), 0);
        QCOMPARE(last.at(2).toLongLong(), third.size());
    }

    void theWidgetCatchesUpByItselfOnceTheEventLoopRuns() {
        QPlainTextEdit box;
        LogBox log(box);
        log.Clear();
        AddLine(log, "a");
        AddLine(log, "b");

        QCoreApplication::processEvents();

        QCOMPARE(box.toPlainText(), QStringLiteral("aをコピーしました。\nbをコピーしました。\n"));
        QCOMPARE(box.document()->blockCount(), 3);
    }

    void anEmptiedLogDropsLinesTheWidgetHadNotShownYet() {
        QPlainTextEdit box;
        LogBox log(box);
        AddLine(log, "a");
        log.flush();
        AddLine(log, "b");  // not in the widget yet

        log.Clear();
        QCoreApplication::processEvents();

        // Neither the shown "a" nor the waiting "b" may come back once the event loop has run.
        QCOMPARE(box.toPlainText(), QString());
    }

    void aClearedBoxGrowsAgainFromNothing() {
        QPlainTextEdit box;
        LogBox log(box);
        AddLine(log, "a");
        AddLine(log, "b");
        log.flush();

        log.Clear();
        QCOMPARE(box.toPlainText(), QString());
        AddLine(log, "z");
        log.flush();
        QCOMPARE(box.toPlainText(), QStringLiteral("zをコピーしました。\n"));
        QCOMPARE(box.document()->blockCount(), 2);
    }

    void aLongRunLeavesTheBoxShowingItsFirstLines() {
        QPlainTextEdit box;
        box.setLineWrapMode(QPlainTextEdit::WidgetWidth);
        // Far too small for 10000 lines, so the box has to scroll.
        box.resize(345, 105);
        box.show();
        LogBox log(box);

        constexpr int kLines = 10000;
        log.Clear();
        for (int i = 0; i < kLines; ++i) AddLine(log, "file" + std::to_string(i) + ".txt");
        log.flush();

        QCOMPARE(box.document()->blockCount(), kLines + 1);
        QCOMPARE(box.document()->findBlockByNumber(kLines - 1).text(),
                 QStringLiteral("file9999.txtをコピーしました。"));
        QCOMPARE(box.document()->findBlockByNumber(0).text(),
                 QStringLiteral("file0.txtをコピーしました。"));
        // The cursor stays at the start, since moving it to the end could scroll the first lines
        // out of view.
        QCOMPARE(box.textCursor().position(), 0);
        // Without a scroll range, the value 0 checked next would hold trivially.
        QVERIFY(box.verticalScrollBar()->maximum() > 0);
        QCOMPARE(box.verticalScrollBar()->value(), 0);
        QCOMPARE(box.cursorForPosition(QPoint(4, 4)).blockNumber(), 0);
    }
};

HALDRIN_WINDOW_TEST_MAIN(LogBoxTest)
#include "LogBoxTest.moc"
