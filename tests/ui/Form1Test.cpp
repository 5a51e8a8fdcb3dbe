/*
 * Drives the main window with real clicks and key presses, then compares the widgets, the settings
 * file, the recorded messages and the end counter with what should follow. Each test builds its
 * own Harness, so files and module state start afresh. The order inside a test matters: the tree
 * and settings file are prepared before StartForm1, because starting reads the settings and may
 * rewrite them. The clipboard and the top-level windows belong to the whole process, so the tests
 * set or count them explicitly.
 */
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <string>

#include "Harness.h"
#include "UiTest.h"
#include "haldrin/ui/Controls.h"
#include "haldrin/ui/DirectoryList.h"

using haldrin::core::MessageStyle;
using haldrin::testing::DescribeTree;
using haldrin::testing::FaultyRuntimeServices;
using haldrin::testing::ReadAll;
using haldrin::ui::DirectoryList;
using haldrin::ui::ToQt;
using haldrin::uitest::Click;
using haldrin::uitest::Find;
using haldrin::uitest::Harness;
using haldrin::uitest::IsGone;
using haldrin::uitest::OpenDialogs;
using haldrin::uitest::TheDialog;
using haldrin::uitest::UnlessOneFailureReportNaming;

namespace {

QString Text1(QWidget* window) { return Find<QLineEdit>(window, "Text1")->text(); }
// The widget joins its lines with a bare \n, so expected logs are written with \n even where the
// settings file uses \r\n.
QString Log(QWidget* window) { return Find<QPlainTextEdit>(window, "Text2")->toPlainText(); }

// Opens the folder dialog from the main window and moves its list to `folder`.
QWidget* BrowseTo(QWidget* form1, const std::string& folder) {
    Click(form1, "Command1");
    // Null unless exactly one dialog is open, so callers wrap the result in QVERIFY before relying
    // on it.
    QWidget* dialog = TheDialog();
    // Moving the list changes only what the dialog shows. The destination stays as it was until
    // the dialog's OK is clicked.
    if (dialog) Find<DirectoryList>(dialog, "Dir1")->SetPath(folder);
    return dialog;
}

// State of app/fname.txt before the window starts. Rows carry it as an int and the test casts it
// back, which spares the enum a meta-type registration.
enum class Settings { Missing, NamesAFolder, NamesAGoneFolder, CannotBeWritten };

}  // namespace

// Qt Test runs each private slot as a test, except that a slot named like another plus _data
// supplies that test's rows. Renaming one of a pair without the other leaves QFETCH with nothing
// to fetch.
class Form1Test : public QObject {
    Q_OBJECT

  private slots:
    void startShowsTheStoredDestinationOrTheApplicationFolder_data() {
        QTest::addColumn<int>("settings");
        QTest::addColumn<QString>("pathBox");    // "@" stands for the temporary folder
        QTest::addColumn<QString>("fileAfter");  // empty: no file to read
        QTest::addColumn<bool>("reported");
        // Starting creates the file when there is none: the application folder is shown and also
        // stored, with a trailing separator and CR LF.
        QTest::newRow("no settings file") << int(Settings::Missing) << "@/app/"
                                          << "@/app/\r\n"
                                          << false;
        QTest::newRow("a stored folder") << int(Settings::NamesAFolder) << "@/dest/"
                                         << "@/dest/\r\n"
                                         << false;
        // A stored folder that no longer exists is replaced in the file as well as on screen, so
        // the next start finds a usable path.
        QTest::newRow("a stored folder that is gone") << int(Settings::NamesAGoneFolder) << "@/app/"
                                                      << "@/app/\r\n"
                                                      << false;
        QTest::newRow("a settings file that cannot be written")
            << int(Settings::CannotBeWritten) << "@/app/"
            << "" << true;
    }

    void startShowsTheStoredDestinationOrTheApplicationFolder() {
        QFETCH(int, settings);
        QFETCH(QString, pathBox);
        QFETCH(QString, fileAfter);
        QFETCH(bool, reported);
        Harness h;
        const QString root = ToQt(h.tree.path());
        switch (Settings(settings)) {
            case Settings::Missing:
                break;
            case Settings::NamesAFolder:
                h.tree.file("app/fname.txt", h.dest() + "/\r\n");
                break;
            case Settings::NamesAGoneFolder:
                h.tree.file("app/fname.txt", h.tree.path("gone") + "\r\n");
                break;
            case Settings::CannotBeWritten:
                // A folder standing where the file should be can be neither read nor overwritten
                // as a file, whatever permissions the test runs with.
                h.tree.folder("app/fname.txt");
                break;
        }

        QWidget* form = h.StartForm1();

        // With a temporary folder /tmp/t, "@/app/" becomes "/tmp/t/app/". The replacement edits
        // pathBox in place.
        const QString expected = pathBox.replace(QLatin1Char('@'), root);
        QCOMPARE(Text1(form), expected);
        // The box and DestPath are compared with the same string because later steps use both: a
        // run copies to the destination, and exit stores the path box.
        QCOMPARE(ToQt(h.module.DestPath), expected);
        QCOMPARE(Log(form), QString());
        QCOMPARE(form->focusWidget(), Find<QWidget>(form, "Command1"));
        // Skipped for the unwritable case, where the settings path is a folder and there is
        // nothing to read.
        if (!fileAfter.isEmpty()) {
            QCOMPARE(ToQt(ReadAll(h.settingsFile())), fileAfter.replace(QLatin1Char('@'), root));
        }
        if (reported) {
            const std::string problem = UnlessOneFailureReportNaming(h.messages, h.settingsFile());
            QVERIFY2(problem.empty(), problem.c_str());
        } else {
            QVERIFY(h.messages.shown.empty());
        }
    }

    // The application folder gets two subfolders, bin and 配布ファイル, and only the second may be
    // copied. The destination starts with one file that clashes and one that does not, to show
    // that a copy overwrites but does not clear the folder first.
    void runCopiesTheLastSubfolderIntoTheDestinationAndListsItsItems() {
        Harness h;
        h.tree.file("app/bin/not-handed-out.txt", "no");
        h.tree.file("app/配布ファイル/sub/inner.txt", "in");
        h.tree.file("app/配布ファイル/a.txt", "A");
        h.tree.file("app/配布ファイル/B.txt", "B");
        h.tree.file("dest/a.txt", "old");
        h.tree.file("dest/keep.txt", "kept");
        h.tree.folder("elsewhere");
        h.tree.file("app/fname.txt", h.dest() + "/\r\n");
        QWidget* form = h.StartForm1();
        // The dialog shows another folder; only its OK would make that the destination.
        QVERIFY(BrowseTo(form, h.tree.path("elsewhere")));

        Click(form, "Command2");

        // The subfolder comes before the files, and a.txt before B.txt, so letter case does not
        // decide the order. Only top-level items get a line: sub/inner.txt is copied but not
        // listed.
        QCOMPARE(Log(form), QStringLiteral("subをコピーしました。\na.txtをコピーしました。\n"
                                           "B.txtをコピーしました。\n"));
        // The count is checked first because a failed QCOMPARE leaves the test, which keeps back()
        // from being called on an empty list.
        QCOMPARE(h.messages.shown.size(), std::size_t{1});
        QCOMPARE(h.messages.shown.back().prompt, std::string("コピーが終了しました。"));
        QCOMPARE(h.messages.shown.back().style, MessageStyle::Information);
        QCOMPARE(h.messages.shown.back().title, std::string("処理終了"));
        // a.txt has turned from "old" into "A", while keep.txt is untouched. This listing puts
        // B.txt before a.txt, unlike the log.
        QCOMPARE(DescribeTree(h.dest()),
                 std::string("B.txt=B\na.txt=A\nkeep.txt=kept\nsub/\nsub/inner.txt=in\n"));
        QCOMPARE(DescribeTree(h.tree.path("elsewhere")), std::string());

        // A second run shows its own lines only.
        Click(form, "Command2");
        QCOMPARE(Log(form), QStringLiteral("subをコピーしました。\na.txtをコピーしました。\n"
                                           "B.txtをコピーしました。\n"));
        QCOMPARE(h.messages.shown.size(), std::size_t{2});
    }

    // The first run must succeed so that the log has a line to lose; otherwise an empty log after
    // the failure would prove nothing.
    void aFailedRunEmptiesTheLog() {
        Harness h;
        h.tree.file("app/配布ファイル/a.txt", "A");
        h.tree.file("app/fname.txt", h.dest() + "/\r\n");
        QWidget* form = h.StartForm1();
        Click(form, "Command2");
        QCOMPARE(Log(form), QStringLiteral("a.txtをコピーしました。\n"));
        // Removed while the window is running, so the start-up fallback to the application folder
        // does not come into play.
        std::filesystem::remove_all(h.dest());

        Click(form, "Command2");

        QCOMPARE(Log(form), QString());
        // One message from the successful run and one from the failed run.
        QCOMPARE(h.messages.shown.size(), std::size_t{2});
        QCOMPARE(h.messages.shown.back().prompt, std::string("コピーが失敗しました。"));
        QCOMPARE(h.messages.shown.back().style, MessageStyle::Critical);
        QCOMPARE(h.messages.shown.back().title, std::string("処理異常！"));
        // The message box text is general, so the folder that failed has to be found in the
        // diagnostics stream.
        QVERIFY(h.diagnostics.str().find(h.dest()) != std::string::npos);
    }

    void exitWritesThePathBoxAndEndsEverything_data() {
        QTest::addColumn<bool>("dialogOpen");
        QTest::newRow("dialog closed") << false;
        QTest::newRow("dialog open") << true;
    }

    // The box is set to dest/日本語 through the dialog's OK. In the second row another dialog is then
    // left open on dest without an OK, so a file naming plain dest would mean that exit had read
    // the dialog instead of the box.
    void exitWritesThePathBoxAndEndsEverything() {
        QFETCH(bool, dialogOpen);
        Harness h;
        h.tree.folder("dest/日本語");
        // Held through a QPointer because exit deletes the window; a raw pointer would dangle and
        // IsGone could not tell.
        QPointer<haldrin::ui::Form1> form = h.StartForm1();
        QVERIFY(BrowseTo(form, h.dest() + "/日本語"));
        Click(TheDialog(), "Command1");
        if (dialogOpen) QVERIFY(BrowseTo(form, h.dest()));
        QCOMPARE(ReadAll(h.settingsFile()), h.app() + "/\r\n");  // OK wrote nothing

        Click(form, "Command3");

        QCOMPARE(ReadAll(h.settingsFile()), h.dest() + "/日本語/\r\n");
        // Exactly one: neither the open dialog nor the closing window may signal the end a second
        // time.
        QCOMPARE(h.ends, 1);
        QVERIFY(IsGone(form));
        QVERIFY(OpenDialogs().empty());
        QVERIFY(h.messages.shown.empty());
    }

    void exitReportsASettingsFileThatCannotBeWrittenAndStillEnds() {
        Harness h;
        QPointer<haldrin::ui::Form1> form = h.StartForm1();
        // Armed only after the start, because starting without a settings file writes one too and
        // would already use up the report expected here.
        h.runtime.failOn(FaultyRuntimeServices::Op::WriteWholeFile);

        Click(form, "Command3");

        const std::string problem = UnlessOneFailureReportNaming(h.messages, h.settingsFile());
        QVERIFY2(problem.empty(), problem.c_str());
        QCOMPARE(h.ends, 1);
        QVERIFY(IsGone(form));
    }

    void theCloseBoxWritesNothing_data() {
        QTest::addColumn<bool>("dialogOpen");
        QTest::newRow("dialog closed") << false;
        QTest::newRow("dialog open") << true;
    }

    // Unlike exit, closing the window by its frame neither stores the path nor signals the end,
    // and it leaves an open folder dialog alive.
    void theCloseBoxWritesNothing() {
        QFETCH(bool, dialogOpen);
        Harness h;
        h.tree.folder("dest/sub");
        // Stored without a trailing separator on purpose. A save of the path box would add one, so
        // even writing the same folder again would show up in the comparisons below.
        h.tree.file("app/fname.txt", h.dest() + "\r\n");
        QPointer<haldrin::ui::Form1> form = h.StartForm1();
        QVERIFY(BrowseTo(form, h.dest() + "/sub"));
        Click(TheDialog(), "Command1");
        if (dialogOpen) QVERIFY(BrowseTo(form, h.app()));

        form->close();

        QVERIFY(IsGone(form));
        QCOMPARE(h.ends, 0);
        QCOMPARE(ReadAll(h.settingsFile()), h.dest() + "\r\n");
        QCOMPARE(OpenDialogs().size(), std::size_t{dialogOpen ? 1u : 0u});
        if (dialogOpen) {
            // The dialog's OK with no main window: the choice is taken, nothing is written.
            Click(TheDialog(), "Command1");
            QVERIFY(OpenDialogs().empty());
            // DestPath moves from dest/sub/ to the application folder even though the main window
            // that opened the dialog is gone.
            QCOMPARE(h.module.DestPath, h.app() + "/");
            QCOMPARE(ReadAll(h.settingsFile()), h.dest() + "\r\n");
        }
    }

    // A second click on the browse button must bring back the same dialog, not build another or
    // reset its list to the destination.
    void browseTwiceKeepsOneDialogWhereTheUserLeftIt() {
        Harness h;
        h.tree.folder("dest/sub");
        QWidget* form = h.StartForm1();
        QWidget* first = BrowseTo(form, h.dest() + "/sub");
        QVERIFY(first);
        first->showMinimized();

        Click(form, "Command1");

        QCOMPARE(OpenDialogs(), std::vector<QWidget*>{first});
        QCOMPARE(Find<DirectoryList>(first, "Dir1")->Path(), h.dest() + "/sub");
        // Qt counts a minimized window as visible, so this check needs the next one beside it to
        // prove that the dialog was restored.
        QVERIFY(first->isVisible());
        QVERIFY(!first->isMinimized());
    }

    void theDialogOpensAfreshAfterItCloses_data() {
        QTest::addColumn<QString>("closeBy");
        QTest::addColumn<bool>("taken");
        QTest::newRow("OK") << "Command1" << true;
        QTest::newRow("キャンセル") << "Command2" << false;
        QTest::newRow("close box") << "" << false;
    }

    // An empty closeBy closes the window itself; other values name the button to click. Only OK
    // may turn dest/ into dest/sub/, and the reopened dialog must start from whichever of the two
    // is now the destination, not from where the list was left.
    void theDialogOpensAfreshAfterItCloses() {
        QFETCH(QString, closeBy);
        QFETCH(bool, taken);
        Harness h;
        h.tree.folder("dest/sub");
        h.tree.file("app/fname.txt", h.dest() + "/\r\n");
        QWidget* form = h.StartForm1();
        QWidget* dialog = BrowseTo(form, h.dest() + "/sub");
        if (closeBy.isEmpty()) {
            dialog->close();
        } else {
            Click(dialog, closeBy.toLatin1().constData());
        }
        QVERIFY(OpenDialogs().empty());

        const std::string expected = taken ? h.dest() + "/sub/" : h.dest() + "/";
        QCOMPARE(Text1(form), ToQt(expected));
        QCOMPARE(h.module.DestPath, expected);

        Click(form, "Command1");
        QWidget* again = TheDialog();
        QVERIFY(again);
        QCOMPARE(Find<QLineEdit>(again, "Text1")->text(), ToQt(expected));
        // Path() gives a folder such as this one without a trailing separator, while the expected
        // string ends in one.
        QCOMPARE(Find<DirectoryList>(again, "Dir1")->Path() + "/", expected);
    }

    // The last three columns are the dialogs, messages and end signals expected after one key
    // press. All zeros means that the key must do nothing.
    void onlyAFocusedButtonAnswersTheKeyboard_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("dialogs");
        QTest::addColumn<int>("messages");
        QTest::addColumn<int>("ends");
        QTest::newRow("Esc on 参照") << "Command1" << int(Qt::Key_Escape) << 0 << 0 << 0;
        QTest::newRow("Esc on 終了") << "Command3" << int(Qt::Key_Escape) << 0 << 0 << 0;
        QTest::newRow("Enter in the path box") << "Text1" << int(Qt::Key_Return) << 0 << 0 << 0;
        QTest::newRow("Enter in the log box") << "Text2" << int(Qt::Key_Return) << 0 << 0 << 0;
        QTest::newRow("Enter on 参照") << "Command1" << int(Qt::Key_Return) << 1 << 0 << 0;
        QTest::newRow("Space on 実行") << "Command2" << int(Qt::Key_Space) << 0 << 1 << 0;
        QTest::newRow("Enter on 実行") << "Command2" << int(Qt::Key_Return) << 0 << 1 << 0;
        QTest::newRow("Enter on 終了") << "Command3" << int(Qt::Key_Return) << 0 << 0 << 1;
    }

    void onlyAFocusedButtonAnswersTheKeyboard() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(int, dialogs);
        QFETCH(int, messages);
        QFETCH(int, ends);
        Harness h;
        QWidget* form = h.StartForm1();
        auto* target = form->findChild<QWidget*>(focus);
        target->setFocus();

        // A key that the target ignores travels up to its parents, so the rows for Enter in a box
        // and for Esc also cover a default button or an Esc shortcut on the window.
        QTest::keyClick(target, Qt::Key(key));

        QCOMPARE(int(OpenDialogs().size()), dialogs);
        // Only the number of messages counts here, not whether the run succeeded.
        QCOMPARE(int(h.messages.shown.size()), messages);
        QCOMPARE(h.ends, ends);
    }

    // Crosses two boxes with five edits into ten rows, named like "Text1 paste".
    void readOnlyBoxesRefuseEditsButCopy_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("edit");
        for (const char* box : {"Text1", "Text2"}) {
            for (const char* edit : {"type", "paste", "cut", "delete", "backspace"}) {
                QTest::addRow("%s %s", box, edit) << box << edit;
            }
        }
    }

    void readOnlyBoxesRefuseEditsButCopy() {
        QFETCH(QString, box);
        QFETCH(QString, edit);
        Harness h;
        QWidget* form = h.StartForm1();
        // Fills the log directly, without a run. Both boxes need some text, or cutting and
        // deleting would pass without having anything to remove.
        Find<QPlainTextEdit>(form, "Text2")
            ->setPlainText(QStringLiteral("a.txtをコピーしました。\n"));
        auto* target = form->findChild<QWidget*>(box);
        // The boxes have different classes with different getters. The cast gives null for the log
        // box, which selects the second branch.
        const auto text = [&] {
            auto* line = qobject_cast<QLineEdit*>(target);
            return line ? line->text() : qobject_cast<QPlainTextEdit*>(target)->toPlainText();
        };
        const QString before = text();
        // Read-only must not mean disabled, since a disabled box could not take the focus or be
        // copied from.
        QVERIFY(target->isEnabled());
        target->setFocus();
        // A known clipboard value serves twice: a paste that got through would show in the box,
        // and a cut that got through would replace the value.
        QApplication::clipboard()->setText(QStringLiteral("pasted"));

        // Selects everything first so that cut, delete and backspace have a target.
        QTest::keySequence(target, QKeySequence::SelectAll);
        if (edit == "type") QTest::keyClicks(target, QStringLiteral("xyz"));
        if (edit == "paste") QTest::keySequence(target, QKeySequence::Paste);
        if (edit == "cut") QTest::keySequence(target, QKeySequence::Cut);
        if (edit == "delete") QTest::keyClick(target, Qt::Key_Delete);
        if (edit == "backspace") QTest::keyClick(target, Qt::Key_Backspace);
        QCOMPARE(text(), before);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("pasted"));

        QTest::keySequence(target, QKeySequence::SelectAll);
        QTest::keySequence(target, QKeySequence::Copy);
        QCOMPARE(QApplication::clipboard()->text(), before);
    }
};

HALDRIN_UI_TEST(Form1Test)
#include "Form1Test.moc"
