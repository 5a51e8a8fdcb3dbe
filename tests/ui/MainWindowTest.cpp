/*
 * Runs the main window from start to exit over temporary folders and checks its boxes, the
 * settings file, the copied files and the recorded messages. A test writes app/fname.txt and the
 * source folders first, because startMainWindow() reads the settings at once and may rewrite them.
 * It then clicks or types, often going through the folder dialog with browseTo(). The Harness
 * stands in for the end of the program by counting in h.ends, so a test can go on after exit.
 * Window deletion is checked through QPointers, after any skip under wine.
 */
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <string>

#include "Entries.h"
#include "Harness.h"
#include "TreeState.h"
#include "WindowTestMain.h"
#include "haldrin/ui/ControlNames.h"
#include "haldrin/ui/Controls.h"
#include "haldrin/ui/DirectoryList.h"

using haldrin::core::MessageStyle;
using haldrin::testing::DescribeTree;
using haldrin::testing::FaultyRuntimeServices;
using haldrin::testing::ReadFile;
using haldrin::ui::DirectoryList;
using haldrin::ui::FolderDialog;
using haldrin::ui::MainWindow;
using haldrin::ui::toQt;
using haldrin::uitest::click;
using haldrin::uitest::find;
using haldrin::uitest::fsPath;
using haldrin::uitest::Harness;
using haldrin::uitest::isGone;
using haldrin::uitest::kNoNativeWindowUnderWine;
using haldrin::uitest::kSep;
using haldrin::uitest::openDialogs;
using haldrin::uitest::settingsBytes;
using haldrin::uitest::theDialog;
using haldrin::uitest::underWine;
using haldrin::uitest::unlessOneFailureReportNaming;
using haldrin::uitest::volumeRootOf;
namespace names = haldrin::ui::names;

namespace {

QString destinationBox(QWidget* window) {
    return find<QLineEdit>(window, names::destinationBox)->text();
}
QString logBox(QWidget* window) {
    return find<QPlainTextEdit>(window, names::logBox)->toPlainText();
}

// Opens the folder dialog from the main window and moves its list to `folder`.
QPointer<FolderDialog> browseTo(QWidget* window, const std::string& folder) {
    // The click may open a dialog or bring back one already open; theDialog() covers both and
    // gives null unless exactly one exists. Callers wrap the result in QVERIFY to catch that.
    click(window, names::browseButton);
    QPointer<FolderDialog> dialog = theDialog();
    if (dialog) find<DirectoryList>(dialog, names::folderList)->setPath(folder);
    return dialog;
}

// What stands in place of the settings file at start. The values pass through the test table as
// int and are cast back in the test.
enum class Settings { Missing, NamesAFolder, NamesAGoneFolder, CannotBeWritten };

// A row's text with "@" for the temporary folder and "/" for the program's own separator.
QString inTree(QString row, const Harness& h) {
    // Slashes are replaced before "@", so that just the row's own are touched and not those in the
    // temporary folder's path. On Windows "@/dest/" becomes "@\dest\" and then the full path.
    return row.replace(QLatin1Char('/'), QLatin1String(kSep))
        .replace(QLatin1Char('@'), toQt(h.tree.path()));
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

  private slots:
    // Two rows fall back to the application folder and expect the file to hold it right after
    // start, so a fallback is written at once. A missing or outdated setting is not reported; a
    // file that cannot be written is.
    void startShowsTheStoredDestinationOrTheApplicationFolder_data() {
        QTest::addColumn<int>("settings");
        QTest::addColumn<QString>("pathBox");    // as inTree() reads them
        QTest::addColumn<QString>("fileAfter");  // empty: no file to read
        QTest::addColumn<bool>("reported");
        QTest::newRow("no settings file") << int(Settings::Missing) << "@/app/"
                                          << "@/app/\r\n"
                                          << false;
        QTest::newRow("a stored folder") << int(Settings::NamesAFolder) << "@/dest/"
                                         << "@/dest/\r\n"
                                         << false;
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
        switch (Settings(settings)) {
            case Settings::Missing:
                break;
            case Settings::NamesAFolder:
                h.tree.file("app/fname.txt", settingsBytes(h.dest() + kSep + "\r\n"));
                break;
            case Settings::NamesAGoneFolder:
                // This folder is never made, so the stored line leads nowhere.
                h.tree.file("app/fname.txt", settingsBytes(h.tree.path("gone") + "\r\n"));
                break;
            case Settings::CannotBeWritten:
                // A folder under the file's own name blocks writing whatever rights the test runs
                // with, which a read-only file would not do for an administrator.
                h.tree.folder("app/fname.txt");
                break;
        }

        const QPointer<MainWindow> window = h.startMainWindow();

        const QString expected = inTree(pathBox, h);
        QCOMPARE(destinationBox(window), expected);
        QCOMPARE(toQt(h.state.DestPath), expected);
        QCOMPARE(logBox(window), QString());
        // Asks the window for its focus widget, not the application, so the check does not depend
        // on the window being active.
        QCOMPARE(window->focusWidget(), find<QWidget>(window, names::browseButton));
        if (!fileAfter.isEmpty()) {
            // The file is compared as raw bytes, so the expected text first goes through
            // settingsBytes(), which on Windows turns it into the settings file's code page.
            QCOMPARE(ReadFile(h.settingsFile()), settingsBytes(inTree(fileAfter, h).toStdString()));
        }
        if (reported) {
            const std::string problem = unlessOneFailureReportNaming(h.messages, h.settingsFile());
            QVERIFY2(problem.empty(), problem.c_str());
        } else {
            QVERIFY(h.messages.shown.empty());
        }
    }

    void runCopiesTheLastSubfolderIntoTheDestinationAndListsItsItems() {
        Harness h;
        // A second subfolder beside the one handed out. Its file must appear neither in the log
        // nor in the destination.
        h.tree.file("app/bin/not-handed-out.txt", "no");
        h.tree.file("app/配布ファイル/sub/inner.txt", "in");
        h.tree.file("app/配布ファイル/a.txt", "A");
        h.tree.file("app/配布ファイル/B.txt", "B");
        // Together these two show that a run merges: the file of the same name is overwritten,
        // "old" becoming "A", and the unrelated one survives.
        h.tree.file("dest/a.txt", "old");
        h.tree.file("dest/keep.txt", "kept");
        h.tree.folder("elsewhere");
        h.tree.file("app/fname.txt", settingsBytes(h.dest() + kSep + "\r\n"));
        const QPointer<MainWindow> window = h.startMainWindow();
        // The dialog shows another folder; only its OK would make that the destination.
        QVERIFY(browseTo(window, h.tree.path("elsewhere")));

        click(window, names::runButton);

        // A folder counts as one item, so inner.txt has no line of its own. The folder comes
        // first, then the files without regard to case: a.txt before B.txt, though by byte value
        // "B" sorts before "a".
        QCOMPARE(logBox(window), QStringLiteral("subをコピーしました。\na.txtをコピーしました。\n"
                                                "B.txtをコピーしました。\n"));
        QCOMPARE(h.messages.shown.size(), std::size_t{1});
        QCOMPARE(h.messages.shown.back().prompt, std::string("コピーが終了しました。"));
        QCOMPARE(h.messages.shown.back().style, MessageStyle::Information);
        QCOMPARE(h.messages.shown.back().title, std::string("処理終了"));
        // DescribeTree() lists by byte value, hence B.txt first here, unlike in the log.
        QCOMPARE(DescribeTree(h.dest()),
                 std::string("B.txt=B\na.txt=A\nkeep.txt=kept\nsub/\nsub/inner.txt=in\n"));
        // The dialog was left open on this folder during the run, and nothing may have gone there.
        QCOMPARE(DescribeTree(h.tree.path("elsewhere")), std::string());

        // A second run shows its own lines only.
        click(window, names::runButton);
        QCOMPARE(logBox(window), QStringLiteral("subをコピーしました。\na.txtをコピーしました。\n"
                                                "B.txtをコピーしました。\n"));
        // Each run ends in one message, so the count grows by one while the log starts over.
        QCOMPARE(h.messages.shown.size(), std::size_t{2});
    }

    void aFailedRunEmptiesTheLog() {
        Harness h;
        h.tree.file("app/配布ファイル/a.txt", "A");
        h.tree.file("app/fname.txt", settingsBytes(h.dest() + kSep + "\r\n"));
        const QPointer<MainWindow> window = h.startMainWindow();
        // A good run first fills the log; without it, an empty log after the failure would prove
        // nothing.
        click(window, names::runButton);
        QCOMPARE(logBox(window), QStringLiteral("a.txtをコピーしました。\n"));
#ifdef _WIN32
        // The program stands in the destination, and Windows removes no process's current
        // folder: a folder where the file goes makes the run fail instead.
        std::filesystem::remove(fsPath(h.tree.path("dest/a.txt")));
        h.tree.folder("dest/a.txt/inside");
        const std::string named = h.tree.path("app/配布ファイル/a.txt");
#else
        // Here a process's current folder can be removed, so the whole destination goes. The
        // diagnostics then have to name that folder, while on Windows they name the source file.
        std::filesystem::remove_all(h.dest());
        const std::string named = h.dest();
#endif

        click(window, names::runButton);

        QCOMPARE(logBox(window), QString());
        QCOMPARE(h.messages.shown.size(), std::size_t{2});
        QCOMPARE(h.messages.shown.back().prompt, std::string("コピーが失敗しました。"));
        QCOMPARE(h.messages.shown.back().style, MessageStyle::Critical);
        QCOMPARE(h.messages.shown.back().title, std::string("処理異常！"));
        // The user gets a general message, and the path that failed goes to the diagnostics
        // stream. That text is also printed if the check fails, to show what was written instead.
        QVERIFY2(h.diagnostics.str().find(named) != std::string::npos, h.diagnostics.str().c_str());
    }

    void exitWritesThePathBoxAndEndsEverything_data() {
        QTest::addColumn<bool>("dialogOpen");
        QTest::newRow("dialog closed") << false;
        QTest::newRow("dialog open") << true;
    }

    void exitWritesThePathBoxAndEndsEverything() {
        QFETCH(bool, dialogOpen);
        Harness h;
        h.tree.folder("dest/日本語");
        const QPointer<MainWindow> window = h.startMainWindow();
        QVERIFY(browseTo(window, h.tree.path("dest/日本語")));
        click(theDialog(), names::okButton);
        // Reopens the dialog on another folder and leaves it there. Exit must store what the path
        // box shows, not where this dialog stands.
        if (dialogOpen) QVERIFY(browseTo(window, h.dest()));
        // Start wrote the application folder because no settings existed. That line still being
        // there shows that OK changes the destination in memory and leaves the file to exit.
        QCOMPARE(ReadFile(h.settingsFile()),
                 settingsBytes(h.app() + kSep + "\r\n"));  // OK wrote nothing

        click(window, names::exitButton);

        QCOMPARE(ReadFile(h.settingsFile()),
                 settingsBytes(h.tree.path("dest/日本語") + kSep + "\r\n"));
        QCOMPARE(h.ends, 1);
        QVERIFY(h.messages.shown.empty());
        if (underWine()) QSKIP(kNoNativeWindowUnderWine);
        QVERIFY(isGone(window));
        // Exit takes an open dialog down with the main window, whereas the close box leaves it
        // standing.
        QVERIFY(openDialogs().empty());
    }

    void aRelativeStoredDestinationIsShownAndStoredAsReadAndUsedBesideTheProgram() {
        Harness h;
        h.tree.folder("dest/sub");
        // Where the line leads from the current directory that loading leaves.
        h.tree.folder("dest/dest/sub");
        h.tree.file("app/配布ファイル/a.txt", "A");
        // The same line leads to two places. Seen from app, "../dest/sub" is dest/sub; seen from
        // dest/sub, which loading makes the current directory, it is dest/dest/sub. Both folders
        // exist, so resolving against the wrong one would succeed quietly and show just in where
        // a.txt lands.
        const std::string stored = std::string("..") + kSep + "dest" + kSep + "sub";
        h.tree.file("app/fname.txt", stored + "\r\n");
        const QPointer<MainWindow> window = h.startMainWindow();
        // The line is kept as read: not made absolute and given no trailing separator.
        QCOMPARE(destinationBox(window), toQt(stored));
        QCOMPARE(h.state.DestPath, stored);

        click(window, names::runButton);
        // a.txt lies in sub/ and the decoy dest/sub/ is empty, so the path was resolved from the
        // application folder.
        QCOMPARE(DescribeTree(h.dest()), std::string("dest/\ndest/sub/\nsub/\nsub/a.txt=A\n"));

        click(window, names::browseButton);
        QVERIFY(theDialog());
        // The dialog, unlike the path box, works on the resolved absolute path.
        QCOMPARE(find<DirectoryList>(theDialog(), names::folderList)->path(),
                 h.tree.path("dest/sub"));
        click(theDialog(), names::cancelButton);

        click(window, names::exitButton);
        // Exit writes the relative line back unchanged, so the setting still fits if the program
        // and its destination move together.
        QCOMPARE(ReadFile(h.settingsFile()), stored + "\r\n");
    }

#ifdef _WIN32
    // Folder names are UTF-16 on Windows; what the settings file's code page (932) cannot hold
    // is a name in another script.
    void aDestinationTheSettingsFileCannotHoldIsUsedButNotStored() {
        const std::string name = "한국어";  // Hangul: no form in code page 932
        Harness h;
        h.tree.folder("dest/" + name);
        h.tree.file("app/配布ファイル/a.txt", "A");
        const std::string before = settingsBytes(h.dest() + kSep + "\r\n");
        h.tree.file("app/fname.txt", before);
        const std::string chosen = h.tree.path("dest/" + name) + kSep;

        const QPointer<MainWindow> window = h.startMainWindow();
        click(window, names::browseButton);
        QPointer<FolderDialog> dialog = theDialog();
        QVERIFY(dialog);
        auto* list = find<DirectoryList>(dialog, names::folderList);
        // Makes sure that child(0) is the folder meant, as dest holds nothing else.
        QCOMPARE(list->currentItem()->childCount(), 1);
        // Making an item current just highlights it; Return then opens it, and OK takes the open
        // folder.
        list->setCurrentItem(list->currentItem()->child(0));
        QTest::keyClick(list, Qt::Key_Return);
        click(dialog, names::okButton);
        QCOMPARE(h.state.DestPath, chosen);
        QCOMPARE(destinationBox(window), toQt(chosen));

        // 実行 copies into it; 終了 reports that it cannot be stored and keeps the old line.
        click(window, names::runButton);
        QCOMPARE(DescribeTree(fsPath(h.tree.path("dest/" + name))), std::string("a.txt=A\n"));
        QCOMPARE(h.messages.shown.size(), std::size_t{1});
        // The run left its own message. It is cleared because the helper below accepts exactly one
        // message in total.
        h.messages.shown.clear();
        click(window, names::exitButton);
        const std::string problem = unlessOneFailureReportNaming(h.messages, h.settingsFile());
        QVERIFY2(problem.empty(), problem.c_str());
        // The file must hold its former line byte for byte: not cut short, and without substitute
        // characters for the name.
        QCOMPARE(ReadFile(h.settingsFile()), before);
        QCOMPARE(h.ends, 1);
    }
#else
    void aDestinationNamedInAnotherEncodingKeepsItsBytes() {
        // "テスト" in Shift-JIS, which is not valid UTF-8: the text shown cannot stand for it.
        const std::string name = "\x83\x65\x83\x58\x83\x67";
        Harness h;
        h.tree.folder("dest/" + name);
        h.tree.file("app/配布ファイル/a.txt", "A");
        h.tree.file("app/fname.txt", settingsBytes(h.dest() + kSep + "\r\n"));
        const std::string chosen = h.dest() + "/" + name + "/";
        // A precondition of the test: the shown text has lost the bytes, so turning it back into a
        // path could not give the folder. The program has to carry the bytes beside the text.
        QVERIFY(toQt(chosen).contains(QChar::ReplacementCharacter));

        // The user picks it in the folder list with the keyboard and presses OK.
        QPointer<MainWindow> window = h.startMainWindow();
        click(window, names::browseButton);
        QPointer<FolderDialog> dialog = theDialog();
        QVERIFY(dialog);
        auto* list = find<DirectoryList>(dialog, names::folderList);
        QCOMPARE(list->path(), h.dest());
        QCOMPARE(list->currentItem()->childCount(), 1);
        list->setCurrentItem(list->currentItem()->child(0));
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(list->path(), h.dest() + "/" + name);
        QCOMPARE(dialog->chosenPath(), chosen);
        click(dialog, names::okButton);
        QCOMPARE(h.state.DestPath, chosen);
        // destination() gives the stored bytes, while the box below holds their lossy text; both
        // are checked because they differ here.
        QCOMPARE(window->destination(), chosen);
        QCOMPARE(destinationBox(window), toQt(chosen));

        click(window, names::exitButton);
        // Compared without settingsBytes(), which returns its text unchanged on this branch.
        QCOMPARE(ReadFile(h.settingsFile()), chosen + "\r\n");
        QVERIFY(isGone(window));

        // The next start keeps it, and 実行 copies into it.
        h.state.DestPath.clear();
        // Forgets the destination of the first start, so that the second can have it from the
        // settings file alone.
        window = h.startMainWindow();
        QCOMPARE(h.state.DestPath, chosen);
        QCOMPARE(window->destination(), chosen);
        QCOMPARE(ReadFile(h.settingsFile()), chosen + "\r\n");
        click(window, names::runButton);
        QCOMPARE(DescribeTree(h.dest() + "/" + name), std::string("a.txt=A\n"));
        QCOMPARE(h.messages.shown.size(), std::size_t{1});
        QCOMPARE(h.messages.shown.front().style, MessageStyle::Information);
        // Had the damaged name led to a fallback, the file would have been copied beside the
        // program instead.
        QVERIFY(!std::filesystem::exists(h.app() + "/a.txt"));
    }
#endif

    void exitReportsASettingsFileThatCannotBeWrittenAndStillEnds() {
        Harness h;
        const QPointer<MainWindow> window = h.startMainWindow();
        // Set after the start, which itself writes the file when none exists. Set earlier, it
        // would make the start report too, and the exit's message would not be the only one.
        h.runtime.failOn(FaultyRuntimeServices::Op::WriteWholeFile);

        click(window, names::exitButton);

        const std::string problem = unlessOneFailureReportNaming(h.messages, h.settingsFile());
        QVERIFY2(problem.empty(), problem.c_str());
        // A failed write is reported but does not hold the program back.
        QCOMPARE(h.ends, 1);
        if (underWine()) QSKIP(kNoNativeWindowUnderWine);
        QVERIFY(isGone(window));
    }

    void theCloseBoxWritesNothing_data() {
        QTest::addColumn<bool>("dialogOpen");
        QTest::newRow("dialog closed") << false;
        QTest::newRow("dialog open") << true;
    }

    void theCloseBoxWritesNothing() {
        QFETCH(bool, dialogOpen);
        Harness h;
        h.tree.folder("dest/sub");
        // Stored without a trailing separator, the form in which the program does not write a
        // chosen folder. Even writing back the same folder would therefore change the bytes
        // compared below.
        h.tree.file("app/fname.txt", settingsBytes(h.dest() + "\r\n"));
        const QPointer<MainWindow> window = h.startMainWindow();
        QVERIFY(browseTo(window, h.tree.path("dest/sub")));
        click(theDialog(), names::okButton);
        // A second dialog on yet another folder, so that its later OK can be told from the first
        // one's choice.
        if (dialogOpen) QVERIFY(browseTo(window, h.app()));

        window->close();

        // Closing by the box does not call the end callback; just the exit button does.
        QCOMPARE(h.ends, 0);
        QCOMPARE(ReadFile(h.settingsFile()), settingsBytes(h.dest() + "\r\n"));
        if (underWine()) QSKIP(kNoNativeWindowUnderWine);
        QVERIFY(isGone(window));
        // The dialog outlives the main window, so it cannot depend on it for the shared state.
        QCOMPARE(openDialogs().size(), std::size_t{dialogOpen ? 1u : 0u});
        if (dialogOpen) {
            // The dialog's OK with no main window: the choice is taken, nothing is written.
            click(theDialog(), names::okButton);
            QVERIFY(openDialogs().empty());
            QCOMPARE(h.state.DestPath, h.app() + kSep);
            QCOMPARE(ReadFile(h.settingsFile()), settingsBytes(h.dest() + "\r\n"));
        }
    }

    // The dialog's drive list starts where the program stands: in the stored destination, which
    // loading it entered, or, after a fallback, where the program was started.
    void theDialogsDriveListStartsWhereTheProgramStands_data() {
        QTest::addColumn<bool>("stored");
        QTest::newRow("a stored destination") << true;
        QTest::newRow("after a fallback") << false;
    }

    void theDialogsDriveListStartsWhereTheProgramStands() {
        QFETCH(bool, stored);
        Harness h;
        h.tree.folder("started-in");
        h.tree.folder("dest/sub");
        // Nested volumes: each folder used here also lies under the root, so the innermost one
        // must win. They are set before the click that builds the dialog.
        h.volumes = {{volumeRootOf(h.dest()), ""},
                     {h.dest(), "DEST"},
                     {h.app(), "APP"},
                     {h.tree.path("started-in"), "START"}};
        if (stored) h.tree.file("app/fname.txt", settingsBytes(h.tree.path("dest/sub") + "\r\n"));
        // Has to come before the start, since the fallback case leaves the current directory as it
        // was found.
        std::filesystem::current_path(fsPath(h.tree.path("started-in")));
        const QPointer<MainWindow> window = h.startMainWindow();

        click(window, names::browseButton);

        const QPointer<FolderDialog> dialog = theDialog();
        QVERIFY(dialog);
        QCOMPARE(find<haldrin::ui::DriveList>(dialog, names::driveList)->drive(),
                 stored ? h.dest() : h.tree.path("started-in"));
        // After a fallback the two lists disagree on purpose: the folder list shows the
        // application folder, the drive list the volume of started-in. With a stored dest/sub both
        // lie on DEST.
        QCOMPARE(find<DirectoryList>(dialog, names::folderList)->path(),
                 stored ? h.tree.path("dest/sub") : h.app());
    }

    void browseTwiceKeepsOneDialogWhereTheUserLeftIt() {
        Harness h;
        h.tree.folder("dest/sub");
        const QPointer<MainWindow> window = h.startMainWindow();
        const QPointer<FolderDialog> first = browseTo(window, h.tree.path("dest/sub"));
        QVERIFY(first);
        // Minimized, so that the second click has to restore the dialog and not merely leave it
        // alone.
        first->showMinimized();

        click(window, names::browseButton);

        const auto dialogs = openDialogs();
        QCOMPARE(dialogs.size(), std::size_t{1});
        // The same object, not a new one opened on the same folder; a new one would also have lost
        // the user's place.
        QCOMPARE(dialogs.front().data(), first.data());
        QCOMPARE(find<DirectoryList>(first, names::folderList)->path(), h.tree.path("dest/sub"));
        QVERIFY(first->isVisible());
        QVERIFY(!first->isMinimized());
    }

    void theDialogOpensAfreshAfterItCloses_data() {
        QTest::addColumn<QString>("closeBy");
        QTest::addColumn<bool>("taken");
        QTest::newRow("OK") << names::okButton << true;
        QTest::newRow("キャンセル") << names::cancelButton << false;
        // The empty name stands for the close box, which has no button to click.
        QTest::newRow("close box") << "" << false;
    }

    void theDialogOpensAfreshAfterItCloses() {
        QFETCH(QString, closeBy);
        QFETCH(bool, taken);
        Harness h;
        h.tree.folder("dest/sub");
        h.tree.file("app/fname.txt", settingsBytes(h.dest() + kSep + "\r\n"));
        const QPointer<MainWindow> window = h.startMainWindow();
        const QPointer<FolderDialog> dialog = browseTo(window, h.tree.path("dest/sub"));
        if (closeBy.isEmpty()) {
            dialog->close();
        } else {
            // The temporary from toLatin1() lives until the end of this statement, long enough for
            // click() to use the pointer.
            click(dialog, closeBy.toLatin1().constData());
        }

        // The reopened dialog starts from the destination, not from where the old one was left:
        // after cancel it shows dest again, although the list had moved to dest/sub.
        const std::string expected = taken ? h.tree.path("dest/sub") + kSep : h.dest() + kSep;
        QCOMPARE(destinationBox(window), toQt(expected));
        QCOMPARE(h.state.DestPath, expected);
        if (underWine()) QSKIP(kNoNativeWindowUnderWine);
        QVERIFY(openDialogs().empty());

        click(window, names::browseButton);
        const QPointer<FolderDialog> again = theDialog();
        QVERIFY(again);
        QCOMPARE(find<QLineEdit>(again, names::chosenPathBox)->text(), toQt(expected));
        QCOMPARE(find<DirectoryList>(again, names::folderList)->path() + kSep, expected);
    }

    // The last three columns count dialogs, messages and ends after one key press, so a key that
    // triggers the wrong button shows up in another column. In each row at most one of them is 1.
    void onlyAFocusedButtonAnswersTheKeyboard_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("dialogs");
        QTest::addColumn<int>("messages");
        QTest::addColumn<int>("ends");
        QTest::newRow("Esc on 参照") << names::browseButton << int(Qt::Key_Escape) << 0 << 0 << 0;
        QTest::newRow("Esc on 終了") << names::exitButton << int(Qt::Key_Escape) << 0 << 0 << 0;
        QTest::newRow("Enter in the path box")
            << names::destinationBox << int(Qt::Key_Return) << 0 << 0 << 0;
        QTest::newRow("Enter in the log box")
            << names::logBox << int(Qt::Key_Return) << 0 << 0 << 0;
        QTest::newRow("Enter on 参照") << names::browseButton << int(Qt::Key_Return) << 1 << 0 << 0;
        QTest::newRow("Space on 実行") << names::runButton << int(Qt::Key_Space) << 0 << 1 << 0;
        QTest::newRow("Enter on 実行") << names::runButton << int(Qt::Key_Return) << 0 << 1 << 0;
        QTest::newRow("Enter on 終了") << names::exitButton << int(Qt::Key_Return) << 0 << 0 << 1;
    }

    void onlyAFocusedButtonAnswersTheKeyboard() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(int, dialogs);
        QFETCH(int, messages);
        QFETCH(int, ends);
        Harness h;
        // No source folder is prepared. A run still shows one message, which is what the rows for
        // the run button count; its wording is not checked here.
        const QPointer<MainWindow> window = h.startMainWindow();
        auto* target = window->findChild<QWidget*>(focus);
        target->setFocus();

        QTest::keyClick(target, Qt::Key(key));

        QCOMPARE(int(openDialogs().size()), dialogs);
        QCOMPARE(int(h.messages.shown.size()), messages);
        QCOMPARE(h.ends, ends);
    }

    void readOnlyBoxesRefuseEditsButCopy_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("edit");
        // Two boxes times five edits give ten rows. addRow() builds each name in printf style from
        // the control and the edit.
        for (const char* box : {names::destinationBox, names::logBox}) {
            for (const char* edit : {"type", "paste", "cut", "delete", "backspace"}) {
                QTest::addRow("%s %s", box, edit) << box << edit;
            }
        }
    }

    void readOnlyBoxesRefuseEditsButCopy() {
        QFETCH(QString, box);
        QFETCH(QString, edit);
        Harness h;
        const QPointer<MainWindow> window = h.startMainWindow();
        // The log is empty after start, so it gets text to protect and to copy. Read-only stops
        // the user's edits, not setPlainText().
        find<QPlainTextEdit>(window, names::logBox)
            ->setPlainText(QStringLiteral("a.txtをコピーしました。\n"));
        auto* target = window->findChild<QWidget*>(box);
        // The two boxes share no text accessor, so the cast picks the right one: a failed cast to
        // QLineEdit means that it is the log.
        const auto text = [&] {
            auto* line = qobject_cast<QLineEdit*>(target);
            return line ? line->text() : qobject_cast<QPlainTextEdit*>(target)->toPlainText();
        };
        const QString before = text();
        // A disabled box would refuse edits too, but it would also take away selecting and
        // copying.
        QVERIFY(target->isEnabled());
        target->setFocus();
        // Known clipboard text serves twice: it is what a paste would insert, and it shows whether
        // a cut reached the clipboard.
        QApplication::clipboard()->setText(QStringLiteral("pasted"));

        // With everything selected, any edit that got through would replace or remove the whole
        // text.
        QTest::keySequence(target, QKeySequence::SelectAll);
        if (edit == "type") QTest::keyClicks(target, QStringLiteral("xyz"));
        if (edit == "paste") QTest::keySequence(target, QKeySequence::Paste);
        if (edit == "cut") QTest::keySequence(target, QKeySequence::Cut);
        if (edit == "delete") QTest::keyClick(target, Qt::Key_Delete);
        if (edit == "backspace") QTest::keyClick(target, Qt::Key_Backspace);
        QCOMPARE(text(), before);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("pasted"));

        // Copying comes last because it replaces the clipboard text that the check above relies
        // on. The selection is made anew, as the edit attempt may have dropped it.
        QTest::keySequence(target, QKeySequence::SelectAll);
        QTest::keySequence(target, QKeySequence::Copy);
        QCOMPARE(QApplication::clipboard()->text(), before);
    }
};

HALDRIN_WINDOW_TEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
