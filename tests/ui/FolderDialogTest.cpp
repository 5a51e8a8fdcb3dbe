/*
 * Drives a real folder dialog through its widgets and checks what it shows, stores and signals.
 * Each test builds a Harness, lays out temporary folders and, where drives matter, replaces
 * h.volumes; both must be ready before openDialog() builds the dialog on them. The test then acts
 * by mouse, keys or setPath() and compares the path box, the two lists, h.state.DestPath, the
 * recorded messages or the folderChosen signal. Checks that the window is gone come last, because
 * the skip under wine ends the test function there.
 */
#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <string>

#include "Harness.h"
#include "WindowTestMain.h"
#include "haldrin/ui/ControlNames.h"
#include "haldrin/ui/Controls.h"
#include "haldrin/ui/DirectoryList.h"
#include "haldrin/ui/FolderDialog.h"

using haldrin::ui::DirectoryList;
using haldrin::ui::DriveList;
using haldrin::ui::FolderDialog;
using haldrin::ui::toQt;
using haldrin::uitest::click;
using haldrin::uitest::find;
using haldrin::uitest::fsPath;
using haldrin::uitest::Harness;
using haldrin::uitest::kNoNativeWindowUnderWine;
using haldrin::uitest::kSep;
using haldrin::uitest::underWine;
using haldrin::uitest::volumeRootOf;
namespace names = haldrin::ui::names;
using haldrin::uitest::isGone;
using haldrin::uitest::unlessOneFailureReportNaming;

namespace {

// Opens the dialog on `destPath`, its drive list on the volume of `startFolder`.
QPointer<FolderDialog> openDialog(Harness& h, const std::string& destPath,
                                  const std::string& startFolder) {
    // The destination reaches the dialog through the shared state, not as an argument, so it has
    // to be set before the constructor runs. `startFolder` is independent of it and may lie on
    // another volume.
    h.state.DestPath = destPath;
    QPointer<FolderDialog> dialog =
        new FolderDialog(h.state, h.messages, h.volumes, h.app(), startFolder);
    dialog->show();
    return dialog;
}

// Needs a living dialog that has this box: find() answers null otherwise, and the result is used
// at once.
QString chosenPathBox(QWidget* dialog) {
    return find<QLineEdit>(dialog, names::chosenPathBox)->text();
}
DirectoryList* folderList(QWidget* dialog) {
    return find<DirectoryList>(dialog, names::folderList);
}
DriveList* driveList(QWidget* dialog) { return find<DriveList>(dialog, names::driveList); }

// As the user does it: opens the drive list's drop-down list, a window of its own that the
// dialog owns, and picks the second entry with the mouse or the keys. Empty if that went as
// it should, otherwise what went wrong.
QString pickTheSecondDrive(DriveList* drives, bool byMouse) {
    // Problems are returned as text because QVERIFY and QCOMPARE leave just the function they
    // stand in; used here, they would not stop the calling test. F4 is the key with which a
    // QComboBox opens its list, and it needs no modifier.
    drives->setFocus();
    QTest::keyClick(drives, Qt::Key_F4);
    QAbstractItemView* popup = drives->view();
    if (!popup->isVisible()) return QStringLiteral("the drop-down list did not open");
    if (popup->window() == drives->window()) return QStringLiteral("not a window of its own");
    if (byMouse) {
        // visualRect() gives viewport coordinates, so the click has to go to the viewport and not
        // to the view itself. Rows count from 0, which makes index 1 the second drive.
        const QPoint second = popup->visualRect(popup->model()->index(1, 0)).center();
        QTest::mouseClick(popup->viewport(), Qt::LeftButton, {}, second);
    } else {
        // Down moves one entry on from the current one, so this reaches the second drive only if
        // the list stood on the first. Callers therefore put the start folder's volume first in
        // h.volumes.
        QTest::keyClick(popup, Qt::Key_Down);
        QTest::keyClick(popup, Qt::Key_Return);
    }
    if (popup->isVisible()) return QStringLiteral("the drop-down list stayed open");
    return {};
}

}  // namespace

// Qt Test repeats a slot for each row its `_data` partner adds. The two are tied by name alone, so
// renaming one means renaming the other; column names must likewise match the variables given to
// QFETCH.
class FolderDialogTest : public QObject {
    Q_OBJECT

  private slots:
    // The rows hold a stored destination and the text expected for it: native separators, exactly
    // one at the end, and a small drive letter made capital, as in "c:/" to "C:\". For a folder
    // that no longer exists the nearest existing parent is expected, so dest/gone/deeper leads to
    // dest.
    void opensOnTheDestinationAndShowsItWithOneTrailingSeparator_data() {
        QTest::addColumn<QString>("destPath");  // "@" stands for the temporary folder
        QTest::addColumn<QString>("pathBox");
#ifdef _WIN32
        QTest::newRow("drive root") << "C:\\"
                                    << "C:\\";
        QTest::newRow("drive root, small letter, forward slash") << "c:/"
                                                                 << "C:\\";
        QTest::newRow("doubled drive root") << "C:\\\\"
                                            << "C:\\";
        QTest::newRow("with trailing separator") << "@\\dest\\"
                                                 << "@\\dest\\";
        QTest::newRow("without trailing separator") << "@\\dest"
                                                    << "@\\dest\\";
        QTest::newRow("forward slashes") << "@/dest/配布先"
                                         << "@\\dest\\配布先\\";
        QTest::newRow("Japanese name") << "@\\dest\\配布先\\"
                                       << "@\\dest\\配布先\\";
        QTest::newRow("gone since it was chosen") << "@\\dest\\gone\\deeper\\"
                                                  << "@\\dest\\";
#else
        QTest::newRow("root") << "/"
                              << "/";
        QTest::newRow("doubled root, as the fallback gives at /") << "//"
                                                                  << "/";
        QTest::newRow("with trailing separator") << "@/dest/"
                                                 << "@/dest/";
        QTest::newRow("without trailing separator") << "@/dest"
                                                    << "@/dest/";
        QTest::newRow("Japanese name") << "@/dest/配布先/"
                                       << "@/dest/配布先/";
        QTest::newRow("gone since it was chosen") << "@/dest/gone/deeper/"
                                                  << "@/dest/";
#endif
    }

    void opensOnTheDestinationAndShowsItWithOneTrailingSeparator() {
        QFETCH(QString, destPath);
        QFETCH(QString, pathBox);
        Harness h;
        // Makes the folder for the Japanese rows. "gone" is deliberately not made, so that its row
        // has to climb two levels to dest.
        h.tree.folder("dest/配布先");
        const QString root = toQt(h.tree.path());

        const QPointer<FolderDialog> dialog =
            openDialog(h, destPath.replace(QLatin1Char('@'), root).toStdString(), h.dest());

        const QString expected = pathBox.replace(QLatin1Char('@'), root);
        // The list's path() carries no trailing separator except at a root, where the separator
        // belongs to the path. With "/" expected, atRoot is true and "/" is compared as it is;
        // with "/tmp/t/dest/" the root "/" differs, so the separator is added to "/tmp/t/dest"
        // first.
        const bool atRoot = toQt(volumeRootOf(expected.toStdString())) == expected;
        QCOMPARE(chosenPathBox(dialog), expected);
        QCOMPARE(toQt(folderList(dialog)->path()) + (atRoot ? "" : kSep), expected);
        // Holds for the row with the missing folder too: falling back to a parent is silent.
        QVERIFY(h.messages.shown.empty());
    }

    // In each row the current directory lies on another volume than the start folder, so a dialog
    // that went by the current directory would show the wrong drive.
    void theDriveListStartsOnTheStartFoldersVolumeWhereverTheProgramStands_data() {
        QTest::addColumn<QString>("start");     // each in the temporary folder
        QTest::addColumn<QString>("standsIn");  // the current directory
        QTest::addColumn<QString>("drive");
        QTest::newRow("the destination's volume") << "dest"
                                                  << "other/x"
                                                  << "dest";
        QTest::newRow("inside another volume") << "other/x"
                                               << "dest"
                                               << "other";
        QTest::newRow("another volume's root") << "other"
                                               << "dest/sub"
                                               << "other";
    }

    void theDriveListStartsOnTheStartFoldersVolumeWhereverTheProgramStands() {
        QFETCH(QString, start);
        QFETCH(QString, standsIn);
        QFETCH(QString, drive);
        Harness h;
        h.tree.folder("dest/sub");
        h.tree.folder("other/x");
        // The volumes are nested: other/x lies under the file system root as well as under
        // "other". The expected answer is the innermost volume, so taking the first match, the
        // root, would fail.
        h.volumes = {{volumeRootOf(h.dest()), ""}, {h.dest(), ""}, {h.tree.path("other"), "OTHER"}};
        std::filesystem::current_path(fsPath(h.tree.path(standsIn.toStdString())));

        const QPointer<FolderDialog> dialog =
            openDialog(h, h.dest() + kSep, h.tree.path(start.toStdString()));

        QCOMPARE(driveList(dialog)->drive(), h.tree.path(drive.toStdString()));
        QCOMPARE(folderList(dialog)->path(), h.dest());  // the destination, wherever it starts
        QCOMPARE(chosenPathBox(dialog), toQt(h.dest() + kSep));
    }

    // The list is moved from code and not by clicks, so the box has to follow the list itself.
    // "dest/sub" gains a separator in the box, while a root already ends in one and must not get a
    // second.
    void pathBoxFollowsEveryChangeOfTheDirectoryList() {
        Harness h;
        h.tree.folder("dest/sub");
        const QPointer<FolderDialog> dialog = openDialog(h, h.dest() + kSep, h.dest());

        folderList(dialog)->setPath(h.dest() + kSep + "sub");
        QCOMPARE(chosenPathBox(dialog), toQt(h.dest() + kSep + "sub" + kSep));
        const std::string root = volumeRootOf(h.dest());  // "/" or "C:\\", kept as it is
        folderList(dialog)->setPath(root);
        QCOMPARE(chosenPathBox(dialog), toQt(root));
    }

    void pickingADriveOpensItsRoot_data() {
        QTest::addColumn<bool>("byMouse");
        QTest::newRow("clicked in the drop-down list") << true;
        QTest::newRow("chosen with the keys") << false;
    }

    void pickingADriveOpensItsRoot() {
        QFETCH(bool, byMouse);
        Harness h;
        h.tree.folder("other/x");
        h.volumes = {{h.dest(), ""}, {h.tree.path("other"), "OTHER"}};
        // The destination and the start folder lie on different volumes. The drive list thus
        // begins on the first entry, and picking the second is a real change even though the
        // folder list is already inside that drive.
        const QPointer<FolderDialog> dialog = openDialog(h, h.tree.path("other/x/"), h.dest());
        QCOMPARE(driveList(dialog)->drive(), h.dest());  // the start folder's, not DestPath's
        // Created after the dialog has opened, so that the signals of its first positioning are
        // not counted.
        QSignalSpy changes(folderList(dialog), &DirectoryList::pathChanged);

        const QString problem = pickTheSecondDrive(driveList(dialog), byMouse);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));

        // The drive's root is opened, not other/x, the folder on that drive where the list stood
        // before.
        QCOMPARE(folderList(dialog)->path(), h.tree.path("other"));
        QCOMPARE(chosenPathBox(dialog), toQt(h.tree.path("other/")));
        // One pick must move the list once; a second signal would mean that the change was handled
        // twice.
        QCOMPARE(changes.size(), 1);
    }

    void aDriveThatCannotBeReadIsReportedAndTheDialogStays() {
        Harness h;
        h.tree.folder("dest/sub");
        // "unplugged" is listed as a volume, but no such folder is made, so opening it fails as
        // for a drive without a medium.
        h.volumes = {{h.dest(), ""}, {h.tree.path("unplugged"), "USB"}};
        // The dialog opens on dest/sub and not on the drive's root, so the later checks can tell a
        // list that stayed put from one that was sent back to the root.
        const QPointer<FolderDialog> dialog =
            openDialog(h, h.dest() + kSep + "sub" + kSep, h.dest());

        const QString picked = pickTheSecondDrive(driveList(dialog), false);
        QVERIFY2(picked.isEmpty(), qPrintable(picked));

        const std::string problem =
            unlessOneFailureReportNaming(h.messages, h.tree.path("unplugged"));
        QVERIFY2(problem.empty(), problem.c_str());
        QCOMPARE(folderList(dialog)->path(), h.tree.path("dest/sub"));
        QCOMPARE(chosenPathBox(dialog), toQt(h.tree.path("dest/sub") + kSep));
        // The drive list must return to the drive of the folder still shown; otherwise it would
        // name the drive that could not be opened.
        QCOMPARE(driveList(dialog)->drive(), h.dest());
    }

    void okTakesTheOpenFolderNotTheHighlightedOne() {
        Harness h;
        h.tree.folder("dest/picked");
        h.tree.folder("dest/picked/highlighted");
        const QPointer<FolderDialog> dialog = openDialog(h, h.dest() + kSep, h.dest());
        QSignalSpy chosen(dialog.data(), &FolderDialog::folderChosen);
        // Opening dest/picked brings its subfolder into the tree, where the search below has to
        // find it: front() needs a non-empty result.
        folderList(dialog)->setPath(h.tree.path("dest/picked"));
        DirectoryList* list = folderList(dialog);
        // The search is recursive because the folder's item hangs several levels down, and without
        // that flag findItems() looks at top-level items alone.
        QTreeWidgetItem* highlighted =
            list->findItems(QStringLiteral("highlighted"), Qt::MatchExactly | Qt::MatchRecursive)
                .front();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(highlighted).center());
        // Makes sure that the click landed. If it had missed, OK would give dest/picked anyway and
        // the test would prove nothing.
        QCOMPARE(list->currentItem(), highlighted);

        click(dialog, names::okButton);

        // The signal and the shared state must carry the same path, ending in a separator.
        const std::string expected = h.tree.path("dest/picked") + kSep;
        QCOMPARE(chosen.size(), 1);
        QCOMPARE(chosen.front().front().value<std::string>(), expected);
        QCOMPARE(h.state.DestPath, expected);
        if (underWine()) QSKIP(kNoNativeWindowUnderWine);
        // A closed window is deleted through a posted event; isGone() delivers that event before
        // it looks at the pointer.
        QVERIFY(isGone(dialog));
    }

    void cancelAndTheCloseBoxOnlyClose_data() {
        QTest::addColumn<bool>("byCloseBox");
        QTest::newRow("キャンセル") << false;
        QTest::newRow("close box") << true;
    }

    void cancelAndTheCloseBoxOnlyClose() {
        QFETCH(bool, byCloseBox);
        Harness h;
        h.tree.folder("dest/sub");
        const QPointer<FolderDialog> dialog = openDialog(h, h.dest() + kSep, h.dest());
        QSignalSpy chosen(dialog.data(), &FolderDialog::folderChosen);
        // Moves the list away from the stored destination, so that a close which wrongly took the
        // open folder would show in DestPath.
        folderList(dialog)->setPath(h.tree.path("dest/sub"));

        if (byCloseBox) {
            // close() sends the same close event as the window's close box.
            dialog->close();
        } else {
            click(dialog, names::cancelButton);
        }

        QCOMPARE(chosen.size(), 0);
        QCOMPARE(h.state.DestPath, h.dest() + kSep);
        if (underWine()) QSKIP(kNoNativeWindowUnderWine);
        QVERIFY(isGone(dialog));
    }

    // Rules out the usual dialog manners, where Esc closes from anywhere and Enter presses a
    // default button whatever has the focus. Esc does nothing even on the cancel button, while
    // Return, keypad Enter and Space press a focused OK.
    void onlyAFocusedButtonAnswersTheKeyboard_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<bool>("chooses");
        QTest::newRow("Esc in the list")
            << names::folderList << int(Qt::Key_Escape) << false << false;
        QTest::newRow("Esc on OK") << names::okButton << int(Qt::Key_Escape) << false << false;
        QTest::newRow("Esc on キャンセル")
            << names::cancelButton << int(Qt::Key_Escape) << false << false;
        QTest::newRow("Enter in the path box")
            << names::chosenPathBox << int(Qt::Key_Return) << false << false;
        QTest::newRow("Enter on OK") << names::okButton << int(Qt::Key_Return) << true << true;
        QTest::newRow("keypad Enter on OK")
            << names::okButton << int(Qt::Key_Enter) << true << true;
        QTest::newRow("Space on OK") << names::okButton << int(Qt::Key_Space) << true << true;
        QTest::newRow("Enter on キャンセル")
            << names::cancelButton << int(Qt::Key_Return) << true << false;
    }

    void onlyAFocusedButtonAnswersTheKeyboard() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(bool, closes);
        QFETCH(bool, chooses);
        Harness h;
        h.tree.folder("dest/sub");
        const QPointer<FolderDialog> dialog = openDialog(h, h.dest() + kSep, h.dest());
        QSignalSpy chosen(dialog.data(), &FolderDialog::folderChosen);
        folderList(dialog)->setPath(h.tree.path("dest/sub"));
        // Looked up as a plain QWidget because the rows name a list, a line edit and buttons.
        auto* target = dialog->findChild<QWidget*>(focus);
        target->setFocus();

        QTest::keyClick(target, Qt::Key(key));

        QCOMPARE(chosen.size(), chooses ? 1 : 0);
        // With OK the destination becomes dest/sub; in the other rows it must still be dest,
        // although the list shows dest/sub by then.
        QCOMPARE(h.state.DestPath, chooses ? h.tree.path("dest/sub") + kSep : h.dest() + kSep);
        // Rows that expect the dialog to stay open need no native window, so they run to the end
        // under wine too.
        if (closes && underWine()) QSKIP(kNoNativeWindowUnderWine);
        QCOMPARE(isGone(dialog), closes);
    }
};

// A class with Q_OBJECT in a .cpp file needs its generated .moc included after the class, or its
// slots have no meta-object code to link with.
HALDRIN_WINDOW_TEST_MAIN(FolderDialogTest)
#include "FolderDialogTest.moc"
