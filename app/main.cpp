#include <QApplication>
#include <QIcon>
#include <QString>
#include <exception>
#include <iostream>

#include "haldrin/core/Destination.h"
#include "haldrin/platform/PosixRuntimeServices.h"
#include "haldrin/platform/QtMessageBox.h"
#include "haldrin/platform/StdFileSystem.h"
#include "haldrin/ui/Controls.h"
#include "haldrin/ui/Form1.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/haldrin/haldrin.ico")));

    haldrin::platform::PosixRuntimeServices runtime;
    haldrin::platform::QtMessageBox messages;
    haldrin::platform::StdFileSystemFactory files;
    haldrin::core::AppState module;

    haldrin::ui::Form1Services services{
        runtime, messages, files, std::cerr, haldrin::ui::MountedVolumes, [] {
            QCoreApplication::exit(0);
        }};
    try {
        auto* form1 = new haldrin::ui::Form1(module, std::move(services));
        form1->show();
    } catch (const haldrin::Failure& failure) {
        std::cerr << "haldrin: " << failure.what() << '\n';
        haldrin::ui::ReportFailure(messages, QStringLiteral("プログラムを開始できませんでした。"),
                                   failure);
        return 1;
    }
    const int status = QApplication::exec();
    // Windows closed on the way out are gone before the application object.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
