/*
 * Checks a log that keeps its text with \r\n line ends and shows it in a QPlainTextEdit with \n.
 * ReadText and ReplaceText work on the kept text, while appended lines may reach the widget later,
 * through Flush or once the event loop runs. Text grown from what ReadText returned is inserted at
 * the end of the box; text made independently replaces the box's content.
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

#include "UiTest.h"
#include "haldrin/ui/TextBoxLog.h"

using haldrin::core::LogText;
using haldrin::ui::TextBoxLog;

namespace {

// What a copy run does for each item: read the whole text, add a line, write it back.
void AddLine(TextBoxLog& log, const std::string& name) {
    // Starting from the log's own value is what makes this an extension. Equal text in a fresh
    // LogText is treated as a replacement, as a later test shows.
    LogText text = log.ReadText();
    text.append(name);
    text.append("をコピーしました。\r\n");
    log.ReplaceText(text);
}

}  // namespace

// In each test the box is declared before the log that refers to it, so the log is destroyed
// first.
class TextBoxLogTest : public QObject {
    Q_OBJECT

  private slots:
    void linesKeepCrLfAndEachCostsOnlyItself() {
        QPlainTextEdit box;
        TextBoxLog log(box);
        // contentsChange carries the position, the characters removed and the characters added,
        // which shows how much of the document an update touched.
        QSignalSpy changes(box.document(), &QTextDocument::contentsChange);

        log.ReplaceText(LogText());
        for (const char* name : {"sub", "a.txt", "配布.txt"}) {
            AddLine(log, name);
            // Flushing after each line gives it a document change of its own, so the last two
            // signals belong to the last two lines.
            log.Flush();
        }

        QCOMPARE(QString::fromStdString(log.ReadText().str()),
                 QStringLiteral("subをコピーしました。\r\na.txtをコピーしました。\r\n"
                                "配布.txtをコピーしました。\r\n"));
        QCOMPARE(box.toPlainText(),
                 QStringLiteral("subをコピーしました。\na.txtをコピーしました。\n"
                                "配布.txtをコピーしました。\n"));
        // Three lines make four blocks, because the final line break opens an empty one.
        QCOMPARE(box.document()->blockCount(), 4);

        // After the first line, each update inserts its own line at the end and removes nothing.
        const QString second = QStringLiteral("a.txtをコピーしました。\n");
        const QString third = QStringLiteral("配布.txtをコピーしました。\n");
        // Lengths count UTF-16 units including the line break: 13 for the first line and 15 for
        // the second, so the third must be inserted at position 28.
        const int firstLength = QStringLiteral("subをコピーしました。\n").size();
        QVERIFY(changes.size() >= 2);
        const QList<QVariant> last = changes.at(changes.size() - 1);
        const QList<QVariant> before = changes.at(changes.size() - 2);
        QCOMPARE(before.at(0).toInt(), firstLength);
        QCOMPARE(before.at(1).toInt(), 0);
        QCOMPARE(before.at(2).toInt(), second.size());
        QCOMPARE(last.at(0).toInt(), firstLength + second.size());
        QCOMPARE(last.at(1).toInt(), 0);
        QCOMPARE(last.at(2).toInt(), third.size());
    }

    // Flush is deliberately not called: both lines must arrive through event handling alone.
    void theWidgetCatchesUpByItselfOnceTheEventLoopRuns() {
        QPlainTextEdit box;
        TextBoxLog log(box);
        log.ReplaceText(LogText());
        AddLine(log, "a");
        AddLine(log, "b");

        QCoreApplication::processEvents();

        QCOMPARE(box.toPlainText(), QStringLiteral("aをコピーしました。\nbをコピーしました。\n"));
        QCOMPARE(box.document()->blockCount(), 3);
    }

    void anEmptiedLogDropsLinesTheWidgetHadNotShownYet() {
        QPlainTextEdit box;
        TextBoxLog log(box);
        AddLine(log, "a");
        // Puts the first line into the widget, so that emptying has both a shown and a waiting
        // line to deal with.
        log.Flush();
        AddLine(log, "b");  // not in the widget yet

        log.ReplaceText(LogText());
        // Gives an update still queued for the second line its chance to run; it must not bring
        // the line back.
        QCoreApplication::processEvents();

        QCOMPARE(box.toPlainText(), QString());
        QCOMPARE(log.ReadText().view(), std::string_view());
    }

    // Each replacement uses \r\n as the log keeps it, and the shown text is the same with \n.
    void textThatDoesNotExtendTheShownOneReplacesIt_data() {
        QTest::addColumn<QString>("replacement");
        QTest::addColumn<QString>("shown");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("other lines") << QStringLiteral("x\r\n") << QStringLiteral("x\n");
        QTest::newRow("shorter") << QStringLiteral("a\r\n") << QStringLiteral("a\n");
        // Equal to what is shown plus a line, but a value of its own: nothing to lean on.
        QTest::newRow("same start, fresh value")
            << QStringLiteral("a\r\nb\r\nc\r\n") << QStringLiteral("a\nb\nc\n");
    }

    void textThatDoesNotExtendTheShownOneReplacesIt() {
        QFETCH(QString, replacement);
        QFETCH(QString, shown);
        QPlainTextEdit box;
        TextBoxLog log(box);
        log.ReplaceText(LogText());
        AddLine(log, "a");
        AddLine(log, "b");

        log.ReplaceText(LogText(replacement.toStdString()));

        // Compared without Flush or event handling: a replacement is in the box by the time
        // ReplaceText returns.
        QCOMPARE(box.toPlainText(), shown);
        QCOMPARE(QString::fromStdString(log.ReadText().str()), replacement);
        // The box goes on growing from the new text.
        AddLine(log, "z");
        // For "other lines" the box goes from "x\n" to that line followed by the one for z, so the
        // lines for a and b are gone for good.
        log.Flush();
        QCOMPARE(box.toPlainText(), shown + QStringLiteral("zをコピーしました。\n"));
    }

    void aLongRunLeavesTheBoxShowingItsFirstLines() {
        QPlainTextEdit box;
        box.setLineWrapMode(QPlainTextEdit::WidgetWidth);
        // Small enough that the text overflows the box, which the scroll bar check below depends
        // on.
        box.resize(345, 105);
        box.show();
        TextBoxLog log(box);

        constexpr int kLines = 10000;
        log.ReplaceText(LogText());
        // The lines are added without a flush in between, so one Flush has to cope with whatever
        // is still waiting.
        for (int i = 0; i < kLines; ++i) AddLine(log, "file" + std::to_string(i) + ".txt");
        log.Flush();

        QCOMPARE(box.document()->blockCount(), kLines + 1);
        // Blocks count from 0, so number 9999 is the last line with text and number 10000 is the
        // empty one after it.
        QCOMPARE(box.document()->findBlockByNumber(kLines - 1).text(),
                 QStringLiteral("file9999.txtをコピーしました。"));
        const std::string_view text = log.ReadText().view();
        QVERIFY(text.starts_with("file0.txtをコピーしました。\r\nfile1.txtをコピーしました。\r\n"));
        QVERIFY(
            text.ends_with("file9998.txtをコピーしました。\r\nfile9999.txtをコピーしました。\r\n"));
        // Appending must leave the box's own cursor at the start, and the view with it.
        QCOMPARE(box.textCursor().position(), 0);
        // Without room to scroll, a value of 0 would hold trivially and prove nothing.
        QVERIFY(box.verticalScrollBar()->maximum() > 0);
        QCOMPARE(box.verticalScrollBar()->value(), 0);
        QCOMPARE(box.cursorForPosition(QPoint(4, 4)).blockNumber(), 0);
    }
};

HALDRIN_UI_TEST(TextBoxLogTest)
#include "TextBoxLogTest.moc"
