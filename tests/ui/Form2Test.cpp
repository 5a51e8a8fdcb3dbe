/*
 * Tests the folder dialog on its own, without a main window: the destination is put into the
 * module, the dialog opens on it, and the list, drive box, buttons or keys are then operated.
 * Results are read from the path box, the Chosen signal, DestPath and the recorded messages.
 * Moving the list updates the box at once, while DestPath changes only on OK, so many tests first
 * move to a subfolder to keep the two apart.
 */
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <string>

#include "Harness.h"
#include "UiTest.h"
#include "haldrin/ui/Controls.h"
#include "haldrin/ui/DirectoryList.h"
#include "haldrin/ui/Form2.h"

using haldrin::ui::DirectoryList;
using haldrin::ui::DriveList;
using haldrin::ui::Form2;
using haldrin::ui::ToQt;
using haldrin::uitest::Click;
using haldrin::uitest::Find;
using haldrin::uitest::Harness;
using haldrin::uitest::IsGone;
using haldrin::uitest::UnlessOneFailureReportNaming;

namespace {

// DestPath is set before the dialog is built because the dialog opens on it. Closing deletes the
// dialog, so tests that close it keep the result in a QPointer instead of a raw pointer.
Form2* OpenDialog(Harness& h, const std::string& destPath) {
    h.module.DestPath = destPath;
    auto* dialog = new Form2(h.module, h.messages, h.volumes);
    dialog->show();
    return dialog;
}

QString PathBox(QWidget* dialog) { return Find<QLineEdit>(dialog, "Text1")->text(); }
DirectoryList* Dir1(QWidget* dialog) { return Find<DirectoryList>(dialog, "Dir1"); }
DriveList* Drive1(QWidget* dialog) { return Find<DriveList>(dialog, "Drive1"); }

}  // namespace

class Form2Test : public QObject {
    Q_OBJECT

  private slots:
    void opensOnTheDestinationAndShowsItWithOneTrailingSeparator_data() {
        QTest::addColumn<QString>("destPath");  // "@" stands for the temporary folder
        QTest::addColumn<QString>("pathBox");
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
        // Two missing levels are dropped, deeper and then gone, until the existing dest is
        // reached. No message may appear for this.
        QTest::newRow("gone since it was chosen") << "@/dest/gone/deeper/"
                                                  << "@/dest/";
    }

    void opensOnTheDestinationAndShowsItWithOneTrailingSeparator() {
        QFETCH(QString, destPath);
        QFETCH(QString, pathBox);
        Harness h;
        h.tree.folder("dest/配布先");
        const QString root = ToQt(h.tree.path());

        QWidget* dialog = OpenDialog(h, destPath.replace(QLatin1Char('@'), root).toStdString());

        const QString expected = pathBox.replace(QLatin1Char('@'), root);
        QCOMPARE(PathBox(dialog), expected);
        // Path() has no trailing separator except at the root, where the path is the separator
        // itself; adding another there would give "//".
        QCOMPARE(ToQt(Dir1(dialog)->Path()) + (expected == "/" ? "" : "/"), expected);
        QVERIFY(h.messages.shown.empty());
    }

    void pathBoxFollowsEveryChangeOfTheDirectoryList() {
        Harness h;
        h.tree.folder("dest/sub");
        QWidget* dialog = OpenDialog(h, h.dest() + "/");

        Dir1(dialog)->SetPath(h.dest() + "/sub");
        QCOMPARE(PathBox(dialog), ToQt(h.dest() + "/sub/"));
        Dir1(dialog)->SetPath("/");
        QCOMPARE(PathBox(dialog), QStringLiteral("/"));
    }

    void pickingADriveOpensItsRoot() {
        Harness h;
        h.tree.folder("other/x");
        h.volumes = {{h.dest(), ""}, {h.tree.path("other"), "OTHER"}};
        // Must come before the dialog opens, since the drive box picks its first entry from the
        // process's current directory.
        std::filesystem::current_path(h.dest());
        QWidget* dialog = OpenDialog(h, h.tree.path("other/x/"));
        QCOMPARE(Drive1(dialog)->Drive(), h.dest());  // the current directory's, not DestPath's
        // Attached after opening, so changes made while the dialog set itself up are not counted.
        QSignalSpy changes(Dir1(dialog), &DirectoryList::Change);

        Drive1(dialog)->setCurrentIndex(1);

        // The drive's root, although the list had been on other/x of that same drive.
        QCOMPARE(Dir1(dialog)->Path(), h.tree.path("other"));
        QCOMPARE(PathBox(dialog), ToQt(h.tree.path("other/")));
        QCOMPARE(changes.size(), 1);
    }

    void aDriveThatCannotBeReadIsReportedAndTheDialogStays() {
        Harness h;
        h.tree.folder("dest/sub");
        // The folder unplugged is never created, so opening this drive has to fail.
        h.volumes = {{h.dest(), ""}, {h.tree.path("unplugged"), "USB"}};
        std::filesystem::current_path(h.dest());
        QWidget* dialog = OpenDialog(h, h.dest() + "/sub/");

        Drive1(dialog)->setCurrentIndex(1);

        const std::string problem =
            UnlessOneFailureReportNaming(h.messages, h.tree.path("unplugged"));
        QVERIFY2(problem.empty(), problem.c_str());
        QCOMPARE(Dir1(dialog)->Path(), h.dest() + "/sub");
        QCOMPARE(PathBox(dialog), ToQt(h.dest() + "/sub/"));
        // The drive box goes back to the drive it showed before; otherwise it would disagree with
        // the list, which stayed on dest/sub.
        QCOMPARE(Drive1(dialog)->Drive(), h.dest());
    }

    // A single click only highlights an entry, and the open folder remains dest/picked. OK must
    // take that one.
    void okTakesTheOpenFolderNotTheHighlightedOne() {
        Harness h;
        h.tree.folder("dest/picked");
        h.tree.folder("dest/picked/highlighted");
        QPointer<Form2> dialog = OpenDialog(h, h.dest() + "/");
        QSignalSpy chosen(dialog.data(), &Form2::Chosen);
        Dir1(dialog)->SetPath(h.dest() + "/picked");
        DirectoryList* list = Dir1(dialog);
        QTreeWidgetItem* highlighted =
            list->findItems(QStringLiteral("highlighted"), Qt::MatchExactly | Qt::MatchRecursive)
                .front();
        // visualItemRect gives viewport coordinates, so the click goes to the viewport and not to
        // the list widget itself.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(highlighted).center());
        // Makes sure that the click landed; a miss would let the rest of the test pass without a
        // highlighted folder.
        QCOMPARE(list->currentItem(), highlighted);

        Click(dialog, "Command1");

        const std::string expected = h.dest() + "/picked/";
        QCOMPARE(chosen.size(), 1);
        QCOMPARE(chosen.front().front().toString(), ToQt(expected));
        QCOMPARE(h.module.DestPath, expected);
        QVERIFY(IsGone(dialog));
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
        QPointer<Form2> dialog = OpenDialog(h, h.dest() + "/");
        QSignalSpy chosen(dialog.data(), &Form2::Chosen);
        // Moves away from the destination so that a close which wrongly took the folder would be
        // noticed.
        Dir1(dialog)->SetPath(h.dest() + "/sub");

        if (byCloseBox) {
            dialog->close();
        } else {
            Click(dialog, "Command2");
        }

        QVERIFY(IsGone(dialog));
        QCOMPARE(chosen.size(), 0);
        QCOMPARE(h.module.DestPath, h.dest() + "/");
    }

    void onlyAFocusedButtonAnswersTheKeyboard_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<bool>("chooses");
        QTest::newRow("Esc in the list") << "Dir1" << int(Qt::Key_Escape) << false << false;
        QTest::newRow("Esc on OK") << "Command1" << int(Qt::Key_Escape) << false << false;
        QTest::newRow("Esc on キャンセル") << "Command2" << int(Qt::Key_Escape) << false << false;
        QTest::newRow("Enter in the path box") << "Text1" << int(Qt::Key_Return) << false << false;
        QTest::newRow("Enter on OK") << "Command1" << int(Qt::Key_Return) << true << true;
        // Qt gives the keypad key its own code, Key_Enter, separate from the main Key_Return, so
        // each needs a row.
        QTest::newRow("keypad Enter on OK") << "Command1" << int(Qt::Key_Enter) << true << true;
        QTest::newRow("Space on OK") << "Command1" << int(Qt::Key_Space) << true << true;
        QTest::newRow("Enter on キャンセル") << "Command2" << int(Qt::Key_Return) << true << false;
    }

    void onlyAFocusedButtonAnswersTheKeyboard() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(bool, closes);
        QFETCH(bool, chooses);
        Harness h;
        h.tree.folder("dest/sub");
        QPointer<Form2> dialog = OpenDialog(h, h.dest() + "/");
        QSignalSpy chosen(dialog.data(), &Form2::Chosen);
        Dir1(dialog)->SetPath(h.dest() + "/sub");
        auto* target = dialog->findChild<QWidget*>(focus);
        target->setFocus();

        QTest::keyClick(target, Qt::Key(key));

        QCOMPARE(IsGone(dialog), closes);
        QCOMPARE(chosen.size(), chooses ? 1 : 0);
        // The list stands on dest/sub in every row: a row that chooses ends with dest/sub/, the
        // others keep dest/.
        QCOMPARE(h.module.DestPath, chooses ? h.dest() + "/sub/" : h.dest() + "/");
    }
};

HALDRIN_UI_TEST(Form2Test)
#include "Form2Test.moc"
