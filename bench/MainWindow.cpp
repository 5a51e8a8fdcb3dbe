/*
 * Drives the program's main window inside the bench process: it finds controls by object name,
 * clicks the run button and judges the recorded messages with OutcomeOf. The QApplication lives in
 * the Windows object, so that object must be created before the windows it opens and outlive them.
 */
#include "MainWindow.h"

#include <stdlib.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <sstream>
#include <stdexcept>

#include "haldrin/core/Destination.h"
#include "haldrin/platform/StdFileSystem.h"
#include "haldrin/ui/ControlNames.h"
#include "haldrin/ui/MainWindow.h"

namespace haldrin::bench {
namespace {

// Matches both type and object name, and throws when nothing fits, so a renamed control gives a
// readable error and not a null dereference.
template <typename Control>
Control& Find(QWidget& window, const char* name) {
    auto* control = window.findChild<Control*>(QString::fromLatin1(name));
    if (!control) throw std::runtime_error(std::string("the main window has no ") + name);
    return *control;
}

class RealMainWindow : public MainWindow {
  public:
    RealMainWindow(const std::string& appFolder, const engine::CopyOptions& copy)
        : runtime_(appFolder), files_(copy) {
        form_ = new ui::MainWindow(
            state_, ui::MainWindowServices{
                        runtime_, messages_, files_, diagnostics_, ui::mountedVolumes, {}});
        form_->show();
        // Handles the events that showing the window queued, so they do not fall into the first
        // press.
        QCoreApplication::processEvents();
    }
    // The body runs before the members are destroyed, so the window goes while the services and
    // state it was built from still exist.
    ~RealMainWindow() override { delete form_; }

    RunOutcome Press(const std::string& destination) override {
        state_.DestPath = destination;
        // Both records build up over presses; left uncleared, a second press would count two boxes
        // and be reported as failed.
        messages_.shown.clear();
        diagnostics_.str({});
        Find<QPushButton>(*form_, ui::names::runButton).click();
        QCoreApplication::processEvents();
        return OutcomeOf(messages_, diagnostics_.str());
    }

    void ClearLog() override {
        Find<QPlainTextEdit>(*form_, ui::names::logBox).clear();
        QCoreApplication::processEvents();
    }

    // Counts line breaks, so two lines that each end in one give 2, and an empty box gives 0.
    std::size_t LogLines() override {
        return static_cast<std::size_t>(
            Find<QPlainTextEdit>(*form_, ui::names::logBox).toPlainText().count(QLatin1Char('\n')));
    }

  private:
    testing::FaultyRuntimeServices runtime_;
    testing::RecordingMessageBox messages_;
    platform::StdFileSystem files_;
    std::ostringstream diagnostics_;
    core::AppState state_;
    ui::MainWindow* form_ = nullptr;  // a window deletes itself when closed, so not owned by value
};

class RealWindows : public Windows {
  public:
    // QApplication keeps the reference to argc, so argc and argv must stay valid as long as this
    // object.
    RealWindows(int& argc, char** argv) : app_(argc, argv) {}
    std::unique_ptr<MainWindow> Open(const std::string& appFolder,
                                     const engine::CopyOptions& copy) override {
        return std::make_unique<RealMainWindow>(appFolder, copy);
    }

  private:
    QApplication app_;
};

}  // namespace

std::unique_ptr<Windows> StartWindows(int& argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt picks its platform plugin while QApplication is constructed, so the variable has to be
    // set before this.
    return std::make_unique<RealWindows>(argc, argv);
}

}  // namespace haldrin::bench
