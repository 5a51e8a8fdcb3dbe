#include "haldrin/ui/MainWindow.h"

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <filesystem>
#include <system_error>

#include "haldrin/core/CopyRun.h"
#include "haldrin/core/Destination.h"
#include "haldrin/platform/NativeWindowLoss.h"
#include "haldrin/ui/ControlNames.h"
#include "haldrin/ui/Controls.h"
#include "haldrin/ui/FolderDialog.h"
#include "haldrin/ui/ResponsiveFileSystem.h"

namespace haldrin::ui {
namespace {

QPlainTextEdit* makeLogBox(QWidget* parent) {
    auto* box = new QPlainTextEdit(parent);
    box->setReadOnly(true);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setFocusPolicy(Qt::StrongFocus);
    box->setTabChangesFocus(true);
    box->setUndoRedoEnabled(false);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return box;
}

// The folder the program stands in: the destination that loading the settings entered, or, where
// they named none that could be entered, the folder the program was started in.
std::string currentDirectory() {
    std::error_code error;
    // UTF-8, as every path in the program (a narrow std::filesystem string is the ANSI code page
    // on Windows).
    const std::u8string current = std::filesystem::current_path(error).u8string();
    return error ? std::string("/") : std::string(current.begin(), current.end());
}

QFont labelFont() {
    QFont font;
    font.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"),
                      QStringLiteral("Noto Sans CJK JP"), QStringLiteral("IPAPGothic")});
    font.setPointSize(9);
    font.setBold(true);
    return font;
}

}  // namespace

MainWindow::MainWindow(core::AppState& state, MainWindowServices services)
    : state_(state),
      services_(std::move(services)),
      instructionLabel_(
          place(new QLabel(QStringLiteral("コピー先フォルダを指定してください。"), this),
                names::instructionLabel, QRect(16, 16, 281, 17))),
      destinationBox_(place(makePathBox(this), names::destinationBox, QRect(16, 40, 289, 25))),
      browseButton_(place(new PushButton(QStringLiteral("参照"), this), names::browseButton,
                          QRect(312, 40, 57, 25))),
      logBox_(place(makeLogBox(this), names::logBox, QRect(16, 72, 345, 105))),
      runButton_(place(new PushButton(QStringLiteral("実行"), this), names::runButton,
                       QRect(40, 192, 81, 33))),
      exitButton_(place(new PushButton(QStringLiteral("終了"), this), names::exitButton,
                        QRect(256, 192, 81, 33))),
      log_(*logBox_) {
    setUpWindow(*this, names::mainWindow, QStringLiteral("Haldrin(Ver1.02)"), QSize(384, 239));
    instructionLabel_->setFont(labelFont());
    instructionLabel_->setFocusPolicy(Qt::NoFocus);
    instructionLabel_->setTextFormat(Qt::PlainText);

    setTabOrder(browseButton_, runButton_);
    setTabOrder(runButton_, exitButton_);
    setTabOrder(exitButton_, destinationBox_);
    setTabOrder(destinationBox_, logBox_);
    browseButton_->setFocus();

    connect(browseButton_, &QPushButton::clicked, this, &MainWindow::openFolderDialog);
    connect(runButton_, &QPushButton::clicked, this, &MainWindow::runCopy);
    connect(exitButton_, &QPushButton::clicked, this, &MainWindow::saveAndExit);

    platform::WhenNativeWindowDestroyed(*this, [this] { nativeWindowLost(); });
    loadDestination();
}

MainWindow::~MainWindow() = default;

void MainWindow::loadDestination() {
    appFolder_ = services_.runtime.AppFolder();
    const core::LoadedDestination loaded =
        core::LoadDestination(appFolder_, state_, services_.runtime);
    settingsPath_ = loaded.SettingsPath;
    showDestination(loaded.PathBoxText);
    if (loaded.WriteFailure) reportSettingsFailure(*loaded.WriteFailure);
}

void MainWindow::showDestination(const std::string& path) {
    destination_ = path;
    showPath(*destinationBox_, destination_);
}

void MainWindow::reportSettingsFailure(const Failure& failure) {
    reportFailure(
        services_.messages,
        QStringLiteral("設定ファイル「%1」に書き込めませんでした。").arg(toQt(settingsPath_)),
        failure);
}

void MainWindow::openFolderDialog() {
    // A dialog that has closed is on its way out, even before it is deleted.
    if (folderDialog_ && folderDialog_->isHidden()) folderDialog_ = nullptr;
    if (!folderDialog_) {
        try {
            folderDialog_ = new FolderDialog(state_, services_.messages, services_.volumes(),
                                             appFolder_, currentDirectory());
        } catch (const Failure& failure) {
            reportFailure(
                services_.messages,
                QStringLiteral("フォルダ「%1」を開けませんでした。").arg(toQt(failure.path())),
                failure);
            return;
        }
        connect(folderDialog_, &FolderDialog::folderChosen, this, &MainWindow::showDestination);
    }
    folderDialog_->setWindowState(folderDialog_->windowState() & ~Qt::WindowMinimized);
    folderDialog_->show();
    folderDialog_->raise();
    folderDialog_->activateWindow();
}

void MainWindow::runCopy() {
    // The copy itself runs beside the event loop, so the window paints and answers the desktop
    // while it lasts; nothing the user does in the meantime reaches a handler.
    ResponsiveFileSystem files(services_.files);
    core::CopyRunServices run{services_.runtime, services_.messages, files, services_.diagnostics};
    copying_ = true;
    core::RunCopy(run, state_.DestPath, log_);
    log_.flush();
    copying_ = false;
    // Windows lost during the run close now that its message box has been answered.
    if (folderDialog_ && folderDialog_->nativeWindowLost()) folderDialog_->close();
    if (nativeWindowLost_) close();
}

void MainWindow::nativeWindowLost() {
    nativeWindowLost_ = true;
    // Not while a copy run (or its message box) is under way: the run's handler is still on the
    // stack, and the run ends and shows its box first.
    if (!copying_) close();
}

void MainWindow::saveAndExit() {
    if (auto failure = core::SaveDestination(settingsPath_, destination_, services_.runtime)) {
        reportSettingsFailure(*failure);
    }
    delete folderDialog_;
    close();
    if (services_.endProgram) services_.endProgram();
}

}  // namespace haldrin::ui
