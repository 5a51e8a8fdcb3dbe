/*
 * Builds and tears down the surroundings of the window tests and supplies helpers to find, click
 * and delete windows. The Harness constructor makes the folders, startMainWindow() passes
 * references to the members and callbacks into the window, and the destructor removes leftover
 * windows before those members go. Functions that look for windows or judge them gone first call
 * deleteClosedWindows(), since closing just posts the deletion.
 */
#include "Harness.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include "haldrin/core/PathRules.h"
#ifdef _WIN32
#include "Wine.h"
#include "haldrin/platform/WindowsRuntimeServices.h"
#endif

namespace haldrin::uitest {
namespace {

// Every top-level window now, each held so that deleting one cannot leave another dangling.
std::vector<QPointer<QWidget>> topLevelWindows() {
    std::vector<QPointer<QWidget>> windows;
    for (QWidget* window : QApplication::topLevelWidgets()) windows.emplace_back(window);
    return windows;
}

}  // namespace

std::string volumeRootOf(const std::string& path) {
    return path.substr(0, core::PathRootLength(path, core::kHostPathStyle));
}

#ifdef _WIN32
std::string settingsBytes(const std::string& text) {
    return platform::ToCodePage(text, platform::SettingsCodePage());
}
bool underWine() { return testing::UnderWine(); }
#else
std::string settingsBytes(const std::string& text) { return text; }
bool underWine() { return false; }
#endif

std::filesystem::path fsPath(const std::string& path) {
    // Copies byte by byte into char8_t, which std::filesystem::path reads as UTF-8 on every
    // system.
    return std::u8string(path.begin(), path.end());
}

// `runtime` uses `tree` in its initializer, so `tree` must stay declared before it.
Harness::Harness() : runtime(tree.path("app")) {
    tree.folder("app");
    tree.folder("dest");
    volumes = {{volumeRootOf(tree.path()), ""}};
}

Harness::~Harness() {
    deleteClosedWindows();
    // Deleting one window can delete others in this list, hence the null check on each turn. Other
    // top-level widgets, such as pop-ups, are left to their owners.
    for (const QPointer<QWidget>& window : topLevelWindows()) {
        if (window && (qobject_cast<ui::MainWindow*>(window.data()) ||
                       qobject_cast<ui::FolderDialog*>(window.data()))) {
            delete window.data();
        }
    }
}

QPointer<ui::MainWindow> Harness::startMainWindow() {
    // The lambdas hold `this`: volumes are read at each call, so a test may change them later, and
    // an end is merely counted.
    ui::MainWindowServices services{
        runtime, messages, *files, diagnostics, [this] { return volumes; }, [this] { ++ends; }};
    mainWindow = new ui::MainWindow(state, std::move(services));
    mainWindow->show();
    return mainWindow;
}

// Deferred deletions must be asked for by type; outside a running event loop, processEvents()
// would leave them waiting.
void deleteClosedWindows() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

std::vector<QPointer<ui::FolderDialog>> openDialogs() {
    deleteClosedWindows();
    std::vector<QPointer<ui::FolderDialog>> dialogs;
    for (const QPointer<QWidget>& window : topLevelWindows()) {
        if (auto* dialog = qobject_cast<ui::FolderDialog*>(window.data())) {
            dialogs.emplace_back(dialog);
        }
    }
    return dialogs;
}

QPointer<ui::FolderDialog> theDialog() {
    const std::vector<QPointer<ui::FolderDialog>> dialogs = openDialogs();
    // Several dialogs give null just as none does, so a non-null answer also proves there is no
    // second one.
    return dialogs.size() == 1 ? dialogs.front() : nullptr;
}

void click(QWidget* window, const char* button) {
    QTest::mouseClick(find<QPushButton>(window, button), Qt::LeftButton);
}

std::string unlessOneFailureReportNaming(const testing::RecordingMessageBox& messages,
                                         const std::string& name) {
    std::string shown;
    for (const auto& message : messages.shown) {
        // Appended piece by piece: g++ 12 at -O3 warns wrongly about "[" + std::string&&.
        shown += '[';
        shown += std::to_string(static_cast<int>(message.style));
        shown += "] " + message.prompt + "\n";
    }
    if (messages.shown.size() != 1)
        return std::to_string(messages.shown.size()) + " messages:\n" + shown;
    const auto& only = messages.shown.front();
    const bool fits = only.style == core::MessageStyle::Critical &&
                      only.prompt.find("「" + name + "」") != std::string::npos &&
                      only.prompt.find("\n理由: ") != std::string::npos;
    return fits ? std::string() : shown;
}

}  // namespace haldrin::uitest
