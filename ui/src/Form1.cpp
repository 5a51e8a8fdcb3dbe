/*
 * The main window: it shows the destination, opens the folder dialog, runs the copy and saves the
 * destination on exit. The destination lives in two places, as text in Text1 and as
 * module_.DestPath. The copy reads module_.DestPath, while exit saves the text of Text1, which
 * Load fills and the dialog's Chosen signal replaces. Both must therefore change together when a
 * folder is chosen.
 */
#include "haldrin/ui/Form1.h"

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <exception>

#include "haldrin/core/CopyRun.h"
#include "haldrin/ui/Controls.h"
#include "haldrin/ui/Form2.h"

namespace haldrin::ui {
namespace {

QPlainTextEdit* MakeLogBox(QWidget* parent) {
    auto* box = new QPlainTextEdit(parent);
    box->setReadOnly(true);
    // The log cannot be edited, but its text can be selected and copied by mouse or keyboard.
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setFocusPolicy(Qt::StrongFocus);
    box->setTabChangesFocus(true);
    box->setUndoRedoEnabled(false);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A long path without spaces is broken inside a word; with the horizontal scroll bar off, its
    // end would otherwise be out of reach.
    box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return box;
}

QFont LabelFont() {
    QFont font;
    // Families are tried in this order, so the later ones serve systems that lack the first.
    font.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"),
                      QStringLiteral("Noto Sans CJK JP"), QStringLiteral("IPAPGothic")});
    font.setPointSize(9);
    font.setBold(true);
    return font;
}

}  // namespace

// Members are built in the order Form1.h declares them, not the order written here. log_ binds to
// *Text2, so its declaration must stay below that of Text2.
Form1::Form1(core::AppState& module, Form1Services services)
    : module_(module),
      services_(std::move(services)),
      Label1(Place(new QLabel(QStringLiteral("コピー先フォルダを指定してください。"), this),
                   "Label1", QRect(16, 16, 281, 17))),
      Text1(Place(MakePathBox(this), "Text1", QRect(16, 40, 289, 25))),
      Command1(
          Place(new PushButton(QStringLiteral("参照"), this), "Command1", QRect(312, 40, 57, 25))),
      Text2(Place(MakeLogBox(this), "Text2", QRect(16, 72, 345, 105))),
      Command2(
          Place(new PushButton(QStringLiteral("実行"), this), "Command2", QRect(40, 192, 81, 33))),
      Command3(
          Place(new PushButton(QStringLiteral("終了"), this), "Command3", QRect(256, 192, 81, 33))),
      log_(*Text2) {
    SetUpWindow(*this, "Form1", QStringLiteral("Haldrin(Ver1.02)"), QSize(384, 239));
    Label1->setFont(LabelFont());
    Label1->setFocusPolicy(Qt::NoFocus);
    Label1->setTextFormat(Qt::PlainText);

    setTabOrder(Command1, Command2);
    setTabOrder(Command2, Command3);
    setTabOrder(Command3, Text1);
    setTabOrder(Text1, Text2);
    Command1->setFocus();

    connect(Command1, &QPushButton::clicked, this, &Form1::Command1Click);
    connect(Command2, &QPushButton::clicked, this, &Form1::Command2Click);
    connect(Command3, &QPushButton::clicked, this, &Form1::Command3Click);

    // Load comes last because it writes to Text1 and may report a failure.
    Load();
}

Form1::~Form1() = default;

void Form1::Load() {
    const std::string appFolder = services_.runtime.AppFolder();
    const core::LoadedDestination loaded =
        core::LoadDestination(appFolder, module_, services_.runtime);
    SettingsPath = loaded.SettingsPath;
    SetPathBoxText(*Text1, ToQt(loaded.PathBoxText));
    // The message names SettingsPath, so that must be set first. A failed write does not stop the
    // window from opening; the destination is already shown.
    if (loaded.WriteFailure) ReportSettingsFailure(*loaded.WriteFailure);
}

void Form1::ReportSettingsFailure(const Failure& failure) {
    ReportFailure(
        services_.messages,
        QStringLiteral("設定ファイル「%1」に書き込めませんでした。").arg(ToQt(SettingsPath)),
        failure);
}

void Form1::Command1Click() {
    // A dialog that has closed is on its way out, even before it is deleted.
    if (form2_ && form2_->isHidden()) form2_ = nullptr;
    // A dialog that is still open is reused, so a second click brings it to the front and does not
    // build another.
    if (!form2_) {
        try {
            // If the constructor throws, the assignment never happens and form2_ stays null, so
            // the next click tries afresh.
            form2_ = new Form2(module_, services_.messages, services_.volumes());
        } catch (const Failure& failure) {
            ReportFailure(
                services_.messages,
                QStringLiteral("フォルダ「%1」を開けませんでした。").arg(ToQt(failure.path())),
                failure);
            return;
        }
        // Text1 is the context object: the dialog can outlive this window, and the connection ends
        // with Text1, before the lambda could use a window that is gone.
        connect(form2_, &Form2::Chosen, Text1,
                [this](const QString& text) { SetPathBoxText(*Text1, text); });
    }
    // show() alone would leave a minimised dialog minimised.
    form2_->setWindowState(form2_->windowState() & ~Qt::WindowMinimized);
    form2_->show();
    form2_->raise();
    form2_->activateWindow();
}

void Form1::Command2Click() {
    core::CopyRunServices run{services_.runtime, services_.messages, services_.files,
                              services_.diagnostics};
    core::RunCopy(run, module_.DestPath, log_);
    // Lines still waiting for the event loop are put in the box now, so the log is complete when
    // the handler returns.
    log_.Flush();
}

void Form1::Command3Click() {
    // A failed save is reported but does not keep the program from ending.
    if (auto failure =
            core::SaveDestination(SettingsPath, FromQt(Text1->text()), services_.runtime)) {
        ReportSettingsFailure(*failure);
    }
    // The dialog has no owner, so closing this window would leave it open. When none is open
    // form2_ is null and the delete does nothing.
    delete form2_;
    close();
    // endProgram may be left unset, and calling an empty std::function would throw.
    if (services_.endProgram) services_.endProgram();
}

}  // namespace haldrin::ui
