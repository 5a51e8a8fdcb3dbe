/*
 * Opens the real main window and folder dialog and holds their captions, sizes, texts, control
 * positions and tab order to fixed values. The tests build a fresh Harness, get a window from it,
 * mostly through openWindow, and look controls up by the shared object names. Where a check
 * applies to both windows, a slot ending in _data fills a table, and QTest runs the slot of the
 * same name once for each row. Positions are read as a map from control name to rectangle, so that
 * two readings of a window can be compared as a whole.
 */
#include <QGuiApplication>
#include <QLabel>
#include <QList>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <map>

#include "Harness.h"
#include "WindowTestMain.h"
#include "haldrin/ui/ControlNames.h"

using haldrin::uitest::find;
using haldrin::uitest::Harness;
using haldrin::uitest::theDialog;
namespace names = haldrin::ui::names;

namespace {

// The main window, or the folder dialog opened from it.
QPointer<QWidget> openWindow(Harness& h, const QString& name) {
    QPointer<QWidget> mainWindow = h.startMainWindow().data();
    // Any name other than the main window's leads to the dialog, so a test that needs to know
    // which window it got compares objectName itself.
    if (name == QLatin1String(names::mainWindow)) return mainWindow;
    QTest::mouseClick(find<QPushButton>(mainWindow, names::browseButton), Qt::LeftButton);
    return QPointer<QWidget>(theDialog().data());
}

// Each control of the window (its direct children that are widgets), by name.
std::map<QString, QRect> controlPlaces(QWidget* window) {
    // The map sorts by name, which the comparison with a sorted list of expected names relies on.
    // Controls that share a name would collapse into one entry, and an unnamed one appears under
    // the empty string.
    std::map<QString, QRect> places;
    // Looking at direct children only leaves out the inner widgets of a list or text box, such as
    // its viewport and scroll bars.
    for (QWidget* control : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (control->isWindow()) continue;
        // The geometry is relative to the window, so it can be compared with the window's rect()
        // and does not change when the window moves.
        places[control->objectName()] = control->geometry();
    }
    return places;
}

// Makes failure messages readable: QRect(8, 12, 75, 25) becomes "(8,12 75x25)".
QString describe(const QRect& r) {
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

}  // namespace

class WindowLayoutTest : public QObject {
    Q_OBJECT

  private slots:
    void windowsAreTitledCentredAndCannotBeMaximised_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QSize>("client");
        // The values must follow the order and types of the columns above; QTest stores a narrow
        // string as a QString, as the first two columns expect.
        QTest::newRow("main window") << names::mainWindow << "Haldrin(Ver1.02)" << QSize(384, 239);
        QTest::newRow("folder dialog")
            << names::folderDialog << "コピー先フォルダを選択してください。" << QSize(312, 320);
    }

    void windowsAreTitledCentredAndCannotBeMaximised() {
        QFETCH(QString, window);
        QFETCH(QString, caption);
        QFETCH(QSize, client);
        Harness h;
        const QPointer<QWidget> w = openWindow(h, window);
        QVERIFY(w);

        QCOMPARE(w->objectName(), window);
        QCOMPARE(w->windowTitle(), caption);
        // size() leaves out the frame, so this is the client area whatever borders the window
        // manager adds.
        QCOMPARE(w->size(), client);
        // Without a parent the dialog is a top-level window of its own, which is not destroyed
        // along with the main window.
        QCOMPARE(w->parentWidget(), nullptr);
        const QPoint offCentre =
            w->geometry().center() - QGuiApplication::primaryScreen()->availableGeometry().center();
        // The sum of both offsets may be 1, which allows for halving an odd number of pixels:
        // (1,0) and (0,1) pass, (1,1) fails.
        QVERIFY2(offCentre.manhattanLength() <= 1, qPrintable(QString::number(offCentre.x())));
        const Qt::WindowFlags flags = w->windowFlags();
        QVERIFY(flags & Qt::WindowMinimizeButtonHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        const QList<QSize> iconSizes = w->windowIcon().availableSizes();
        QCOMPARE(iconSizes, QList<QSize>{QSize(32, 32)});

        // A missing maximise box does not show that a request from code is refused too, so one is
        // made here.
        w->showMaximized();
        QVERIFY(!w->isMaximized());
        QCOMPARE(w->size(), client);
    }

    void controlsShowTheirTextsAndNoneIsADefaultButton_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("text");
        const auto row = [](const char* window, const char* control, const char* text) {
            // Tags the row with both names, as in "MainWindow runButton", so a failure tells which
            // control it concerns.
            QTest::addRow("%s %s", window, control) << window << control << QString(text);
        };
        row(names::mainWindow, names::instructionLabel, "コピー先フォルダを指定してください。");
        row(names::mainWindow, names::browseButton, "参照");
        row(names::mainWindow, names::runButton, "実行");
        row(names::mainWindow, names::exitButton, "終了");
        row(names::folderDialog, names::okButton, "OK");
        row(names::folderDialog, names::cancelButton, "キャンセル");
    }

    void controlsShowTheirTextsAndNoneIsADefaultButton() {
        QFETCH(QString, window);
        QFETCH(QString, control);
        QFETCH(QString, text);
        Harness h;
        const QPointer<QWidget> w = openWindow(h, window);
        auto* c = w->findChild<QWidget*>(control);
        QVERIFY(c);

        if (auto* button = qobject_cast<QPushButton*>(c)) {
            QCOMPARE(button->text(), text);
            QVERIFY(!button->isDefault());
            // An auto-default button in a dialog can become the default one by taking the focus,
            // so both properties must be off for Enter to press nothing elsewhere.
            QVERIFY(!button->autoDefault());
        } else {
            // A row that names no push button must name a label, since the cast has to succeed
            // here.
            QCOMPARE(qobject_cast<QLabel*>(c)->text(), text);
        }
    }

    void controlsLieInsideTheClientAreaApartAndStayWhateverTheWindowsSize_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QStringList>("controls");
        QTest::newRow("main window")
            << names::mainWindow
            << QStringList{names::instructionLabel, names::destinationBox, names::browseButton,
                           names::logBox,           names::runButton,      names::exitButton};
        QTest::newRow("folder dialog")
            << names::folderDialog
            << QStringList{names::driveList, names::folderList, names::chosenPathBox,
                           names::okButton, names::cancelButton};
    }

    void controlsLieInsideTheClientAreaApartAndStayWhateverTheWindowsSize() {
        QFETCH(QString, window);
        QFETCH(QStringList, controls);
        Harness h;
        const QPointer<QWidget> w = openWindow(h, window);
        const std::map<QString, QRect> places = controlPlaces(w);

        QStringList found;
        for (const auto& [name, place] : places) found << name;
        // Sorted like the map's keys, so the rows may list controls in any order. A control that
        // is missing, extra or unnamed makes the lists differ.
        controls.sort();
        QCOMPARE(found, controls);
        const QRect client = w->rect();
        for (const auto& [name, place] : places) {
            QVERIFY2(client.contains(place),
                     qPrintable(name + describe(place) + " outside " + describe(client)));
            // Rectangles that only touch do not intersect: one covering columns 0 to 9 and one
            // starting at column 10 pass.
            for (const auto& [other, otherPlace] : places) {
                if (other == name) continue;
                QVERIFY2(!place.intersects(otherPlace), qPrintable(name + " overlaps " + other));
            }
        }

        // One size is larger and one smaller than both windows' own, so controls that followed an
        // edge or were squeezed to fit would show up in either direction.
        for (const QSize size : {QSize(600, 500), QSize(100, 80)}) {
            w->resize(size);
            QCOMPARE(controlPlaces(w), places);
        }
    }

    void theMainWindowReadsTopToBottom() {
        Harness h;
        const QPointer<QWidget> w = openWindow(h, names::mainWindow);
        const auto at = [&](const char* name) { return find<QWidget>(w, name)->geometry(); };
        const QRect label = at(names::instructionLabel);
        const QRect pathBox = at(names::destinationBox);
        const QRect browse = at(names::browseButton);
        const QRect log = at(names::logBox);
        const QRect run = at(names::runButton);
        const QRect exit = at(names::exitButton);

        // bottom() is the last pixel row inside a rectangle, so a control ending at row 29 and the
        // next starting at row 30 pass, while one shared row fails.
        QVERIFY(label.bottom() < pathBox.top());
        // The path box and 参照 on one row, 参照 to its right.
        QCOMPARE(browse.center().y(), pathBox.center().y());
        QVERIFY(pathBox.right() < browse.left());
        QVERIFY(pathBox.bottom() < log.top());
        // 実行 and 終了 on one row below the log box, 実行 on the left.
        QVERIFY(log.bottom() < run.top());
        // Comparing centres lets controls of different heights count as one row: rows 40 to 59 and
        // rows 38 to 61 both have their centre at 49.
        QCOMPARE(run.center().y(), exit.center().y());
        QVERIFY(run.right() < exit.left());
        // Nothing is narrower than its text.
        for (const char* name : {names::browseButton, names::runButton, names::exitButton}) {
            auto* button = find<QPushButton>(w, name);
            // The text is measured in the font the button really has, so the result depends on the
            // fonts of the machine that runs the test.
            QVERIFY(button->fontMetrics().horizontalAdvance(button->text()) < button->width());
        }
    }

    void theFolderDialogReadsTopToBottom() {
        Harness h;
        const QPointer<QWidget> w = openWindow(h, names::folderDialog);
        QVERIFY(w);
        const auto at = [&](const char* name) { return find<QWidget>(w, name)->geometry(); };
        const QRect drives = at(names::driveList);
        const QRect folders = at(names::folderList);
        const QRect chosen = at(names::chosenPathBox);
        const QRect ok = at(names::okButton);
        const QRect cancel = at(names::cancelButton);

        QVERIFY(drives.bottom() < folders.top());
        QVERIFY(folders.bottom() < chosen.top());
        QVERIFY(chosen.bottom() < ok.top());
        QCOMPARE(ok.center().y(), cancel.center().y());
        QVERIFY(ok.right() < cancel.left());
        // The lists and the box share one column.
        QCOMPARE(drives.left(), folders.left());
        QCOMPARE(folders.left(), chosen.left());
        // Equal left edges and equal widths together also fix the right edges.
        QCOMPARE(drives.width(), folders.width());
        QCOMPARE(folders.width(), chosen.width());
    }

    void tabVisitsTheControlsInOrderFromTheFirst_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QStringList>("order");
        // The order begins with the control that has the focus when the window opens. The label is
        // absent because it takes no focus.
        QTest::newRow("main window")
            << names::mainWindow
            << QStringList{names::browseButton, names::runButton, names::exitButton,
                           names::destinationBox, names::logBox};
        QTest::newRow("folder dialog")
            << names::folderDialog
            << QStringList{names::folderList, names::chosenPathBox, names::okButton,
                           names::cancelButton, names::driveList};
    }

    void tabVisitsTheControlsInOrderFromTheFirst() {
        QFETCH(QString, window);
        QFETCH(QStringList, order);
        Harness h;
        const QPointer<QWidget> w = openWindow(h, window);

        // Focus starts on the first; Tab goes round once, Shift+Tab goes back the same way.
        QStringList visited{w->focusWidget()->objectName()};
        for (int i = 0; i < order.size(); ++i) {
            // The key goes to whichever control has the focus now, so it is asked for anew each
            // time. A text box that took Tab as input would keep the focus and appear twice in a
            // row.
            QTest::keyClick(w->focusWidget(), Qt::Key_Tab);
            visited << w->focusWidget()->objectName();
        }
        QCOMPARE(visited, order + QStringList{order.front()});

        // The forward round ended on the first control, so the way back starts there as well.
        QStringList back{w->focusWidget()->objectName()};
        for (int i = 0; i < order.size(); ++i) {
            QTest::keyClick(w->focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            back << w->focusWidget()->objectName();
        }
        QStringList reversed{order.front()};
        // For an order of a, b, c this gives a, c, b, a. The index must be signed, or the test for
        // i >= 0 would never end the loop.
        for (qsizetype i = order.size() - 1; i >= 0; --i) reversed << order.at(i);
        QCOMPARE(back, reversed);
    }

    void theLabelIsBoldJapaneseAndTheLogBoxWraps() {
        Harness h;
        const QPointer<QWidget> w = h.startMainWindow().data();
        auto* label = find<QLabel>(w, names::instructionLabel);
        // These are the families asked for, not the font found, so none of them has to be
        // installed. Families after the fourth are not compared.
        QCOMPARE(label->font().families().mid(0, 4),
                 (QStringList{"ＭＳ Ｐゴシック", "MS PGothic", "Noto Sans CJK JP", "IPAPGothic"}));
        QCOMPARE(label->font().pointSize(), 9);
        QVERIFY(label->font().bold());
        QCOMPARE(label->focusPolicy(), Qt::NoFocus);
        QCOMPARE(find<QWidget>(w, names::browseButton)->font(), w->font());

        auto* log = find<QPlainTextEdit>(w, names::logBox);
        QCOMPARE(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // A run without spaces offers no word boundary, so it wraps only if the box may break
        // inside a word. With the horizontal scroll bar off, the rest of an unwrapped line would
        // be hard to reach.
        log->setPlainText(QString(200, QLatin1Char('x')));  // one name longer than the box
        // Text without a line break is a single block, so more than one line in its layout can
        // only come from wrapping.
        QVERIFY(log->document()->firstBlock().layout()->lineCount() > 1);
    }
};

// Since the class with Q_OBJECT is defined in a source file, its moc output has to be included
// after it, or its meta-object would be undefined at link time.
HALDRIN_WINDOW_TEST_MAIN(WindowLayoutTest)
#include "WindowLayoutTest.moc"
