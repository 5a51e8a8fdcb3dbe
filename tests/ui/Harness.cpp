#include "Harness.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <system_error>

namespace haldrin::uitest {

CurrentDirectoryGuard::~CurrentDirectoryGuard() {
    std::error_code ignored;
    std::filesystem::current_path(saved_, ignored);
}

Harness::Harness() : runtime(tree.path("app")) {
    tree.folder("app");
    tree.folder("dest");
    volumes = {{"/", ""}};
}

Harness::~Harness() {
    DeleteClosedWindows();
    for (QWidget* window : QApplication::topLevelWidgets()) {
        const QString name = window->objectName();
        if (name == QLatin1String("Form1") || name == QLatin1String("Form2")) delete window;
    }
}

ui::Form1* Harness::StartForm1() {
    ui::Form1Services services{
        runtime, messages, files, diagnostics, [this] { return volumes; }, [this] { ++ends; }};
    form1 = new ui::Form1(module, std::move(services));
    form1->show();
    return form1;
}

void DeleteClosedWindows() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

std::vector<QWidget*> OpenDialogs() {
    DeleteClosedWindows();
    std::vector<QWidget*> dialogs;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() == QLatin1String("Form2")) dialogs.push_back(window);
    }
    return dialogs;
}

QWidget* TheDialog() {
    const std::vector<QWidget*> dialogs = OpenDialogs();
    return dialogs.size() == 1 ? dialogs.front() : nullptr;
}

void Click(QWidget* window, const char* button) {
    QTest::mouseClick(Find<QPushButton>(window, button), Qt::LeftButton);
}

std::string UnlessOneFailureReportNaming(const testing::RecordingMessageBox& messages,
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
