/*
 * Wires the platform services and the program's state into the main window, then runs Qt's event
 * loop and answers its status. Services and state live in main's frame and so outlast the loop. A
 * Failure while the window is built or shown goes to standard error and a message box, and the
 * program ends with 1.
 */
#include <QApplication>
#include <QString>
#include <exception>
#include <iostream>

#include "QtPlugins.h"
#include "haldrin/core/Destination.h"
#include "haldrin/platform/QtMessageBox.h"
#include "haldrin/platform/StdFileSystem.h"
#include "haldrin/platform/SystemRuntimeServices.h"
#include "haldrin/ui/Controls.h"
#include "haldrin/ui/MainWindow.h"

int main(int argc, char* argv[]) {
    const QString callersFolder = haldrin::app::choosePlatformPluginFolder();
    QApplication app(argc, argv);
    haldrin::app::restoreCurrentFolder(callersFolder);
    haldrin::app::chooseStyle();
    haldrin::app::chooseWindowIcon();

    haldrin::platform::SystemRuntimeServices runtime;
    haldrin::platform::QtMessageBox messages;
    haldrin::platform::StdFileSystem files;
    haldrin::core::AppState state;

    haldrin::ui::MainWindowServices services{
        runtime, messages, files, std::cerr, haldrin::ui::mountedVolumes, [] {
            // Makes the exec below return 0; before exec runs it would do nothing.
            QCoreApplication::exit(0);
        }};
    try {
        auto* window = new haldrin::ui::MainWindow(state, std::move(services));
        window->show();
    } catch (const haldrin::Failure& failure) {
        std::cerr << "haldrin: " << failure.what() << '\n';
        haldrin::ui::reportFailure(messages, QStringLiteral("プログラムを開始できませんでした。"),
                                   failure);
        return 1;
    }
    const int status = QApplication::exec();
    // Windows closed on the way out are gone before the application object.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
