#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "Harness.h"
#include "UiTest.h"

using haldrin::uitest::Find;
using haldrin::uitest::Harness;
using haldrin::uitest::TheDialog;

namespace {

// The main window, or the folder dialog opened from it.
QWidget* Window(Harness& h, const QString& name) {
    QWidget* form1 = h.StartForm1();
    if (name == QLatin1String("Form1")) return form1;
    QTest::mouseClick(Find<QPushButton>(form1, "Command1"), Qt::LeftButton);
    return TheDialog();
}

}  // namespace

class WindowLayoutTest : public QObject {
    Q_OBJECT

  private slots:
    void windowsAreTitledCentredAndCannotBeMaximised_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QSize>("client");
        QTest::newRow("main window") << "Form1"
                                     << "Haldrin(Ver1.02)" << QSize(384, 239);
        QTest::newRow("folder dialog") << "Form2"
                                       << "コピー先フォルダを選択してください。" << QSize(312, 320);
    }

    void windowsAreTitledCentredAndCannotBeMaximised() {
        QFETCH(QString, window);
        QFETCH(QString, caption);
        QFETCH(QSize, client);
        Harness h;
        QWidget* w = Window(h, window);
        QVERIFY(w);

        QCOMPARE(w->windowTitle(), caption);
        QCOMPARE(w->size(), client);
        QCOMPARE(w->parentWidget(), nullptr);
        const QPoint offCentre =
            w->geometry().center() - QGuiApplication::primaryScreen()->availableGeometry().center();
        QVERIFY2(offCentre.manhattanLength() <= 1, qPrintable(QString::number(offCentre.x())));
        const Qt::WindowFlags flags = w->windowFlags();
        QVERIFY(flags & Qt::WindowMinimizeButtonHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        const QList<QSize> iconSizes = w->windowIcon().availableSizes();
        QCOMPARE(iconSizes, QList<QSize>{QSize(32, 32)});

        w->showMaximized();
        QVERIFY(!w->isMaximized());
        QCOMPARE(w->size(), client);
    }

    void controlsSitAtFixedPlacesWhateverTheWindowsSize_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("geometry");
        QTest::newRow("Form1 Label1")
            << "Form1"
            << "Label1"
            << "コピー先フォルダを指定してください。" << QRect(16, 16, 281, 17);
        QTest::newRow("Form1 Text1") << "Form1"
                                     << "Text1"
                                     << "" << QRect(16, 40, 289, 25);
        QTest::newRow("Form1 Command1") << "Form1"
                                        << "Command1"
                                        << "参照" << QRect(312, 40, 57, 25);
        QTest::newRow("Form1 Text2") << "Form1"
                                     << "Text2"
                                     << "" << QRect(16, 72, 345, 105);
        QTest::newRow("Form1 Command2") << "Form1"
                                        << "Command2"
                                        << "実行" << QRect(40, 192, 81, 33);
        QTest::newRow("Form1 Command3") << "Form1"
                                        << "Command3"
                                        << "終了" << QRect(256, 192, 81, 33);
        QTest::newRow("Form2 Drive1") << "Form2"
                                      << "Drive1"
                                      << "" << QRect(16, 16, 281, 20);
        QTest::newRow("Form2 Dir1") << "Form2"
                                    << "Dir1"
                                    << "" << QRect(16, 48, 281, 174);
        QTest::newRow("Form2 Text1") << "Form2"
                                     << "Text1"
                                     << "" << QRect(16, 240, 281, 25);
        QTest::newRow("Form2 Command1") << "Form2"
                                        << "Command1"
                                        << "OK" << QRect(40, 272, 73, 33);
        QTest::newRow("Form2 Command2") << "Form2"
                                        << "Command2"
                                        << "キャンセル" << QRect(200, 272, 73, 33);
    }

    void controlsSitAtFixedPlacesWhateverTheWindowsSize() {
        QFETCH(QString, window);
        QFETCH(QString, control);
        QFETCH(QString, text);
        QFETCH(QRect, geometry);
        Harness h;
        QWidget* w = Window(h, window);
        auto* c = w->findChild<QWidget*>(control);
        QVERIFY(c);

        QCOMPARE(c->geometry(), geometry);
        if (auto* button = qobject_cast<QPushButton*>(c)) {
            QCOMPARE(button->text(), text);
            QVERIFY(!button->isDefault());
            QVERIFY(!button->autoDefault());
        }
        if (auto* label = qobject_cast<QLabel*>(c)) QCOMPARE(label->text(), text);
        w->resize(600, 500);
        QCOMPARE(c->geometry(), geometry);
        w->resize(100, 80);
        QCOMPARE(c->geometry(), geometry);
    }

    void tabVisitsTheControlsInOrderFromTheFirst_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QStringList>("order");
        QTest::newRow("main window")
            << "Form1" << QStringList{"Command1", "Command2", "Command3", "Text1", "Text2"};
        QTest::newRow("folder dialog")
            << "Form2" << QStringList{"Dir1", "Text1", "Command1", "Command2", "Drive1"};
    }

    void tabVisitsTheControlsInOrderFromTheFirst() {
        QFETCH(QString, window);
        QFETCH(QStringList, order);
        Harness h;
        QWidget* w = Window(h, window);

        QStringList visited{w->focusWidget()->objectName()};
        for (int i = 0; i < order.size(); ++i) {
            QTest::keyClick(w->focusWidget(), Qt::Key_Tab);
            visited << w->focusWidget()->objectName();
        }
        QCOMPARE(visited, order + QStringList{order.front()});

        for (int i = 0; i < order.size(); ++i) {
            QTest::keyClick(w->focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        }
        QCOMPARE(w->focusWidget()->objectName(), order.front());
    }

    void theLabelIsBoldJapaneseAndTheLogBoxWraps() {
        Harness h;
        QWidget* form = h.StartForm1();
        auto* label = Find<QLabel>(form, "Label1");
        QCOMPARE(label->font().families().mid(0, 4),
                 (QStringList{"ＭＳ Ｐゴシック", "MS PGothic", "Noto Sans CJK JP", "IPAPGothic"}));
        QCOMPARE(label->font().pointSize(), 9);
        QVERIFY(label->font().bold());
        QCOMPARE(label->focusPolicy(), Qt::NoFocus);
        QCOMPARE(Find<QWidget>(form, "Command1")->font(), form->font());

        auto* log = Find<QPlainTextEdit>(form, "Text2");
        QCOMPARE(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        log->setPlainText(QString(200, QLatin1Char('x')));  // one name longer than the box
        QVERIFY(log->document()->firstBlock().layout()->lineCount() > 1);
    }
};

HALDRIN_UI_TEST(WindowLayoutTest)
#include "WindowLayoutTest.moc"
