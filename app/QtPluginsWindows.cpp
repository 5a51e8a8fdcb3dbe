#include <QApplication>
#include <QPluginLoader>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <QStylePlugin>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "QtPlugins.h"
#include "haldrin/platform/SystemRuntimeServices.h"

namespace haldrin::app {

namespace {

constexpr const char* kPlatformPluginPath = "QT_QPA_PLATFORM_PLUGIN_PATH";
constexpr const char* kStylePlugin = "qwindowsvistastyle.dll";
constexpr const char* kStyle = "windowsvista";

}  // namespace

void choosePlatformPluginFolder() {
    if (qEnvironmentVariableIsSet(kPlatformPluginPath)) return;  // the user's own choice
    std::string folder;
    try {
        folder = platform::SystemRuntimeServices().AppFolder();
    } catch (const std::exception& failure) {
        // Qt then says itself that it found no platform plugin.
        std::cerr << "haldrin: " << failure.what() << '\n';
        return;
    }
    // Through the C run-time's wide environment, the one Qt reads, so that a folder of any name
    // is found (the narrow one holds only what the ANSI code page can).
    const std::wstring setting = QStringLiteral("%1=%2")
                                     .arg(QString::fromLatin1(kPlatformPluginPath),
                                          QString::fromStdString(folder))
                                     .toStdWString();
    if (_wputenv(setting.c_str()) != 0) {
        std::cerr << "haldrin: cannot set " << kPlatformPluginPath << '\n';
    }
}

void chooseStyle() {
    const QString folder = QCoreApplication::applicationDirPath();
    // Qt would look in the program folder's "styles", "imageformats", ... subfolders: the
    // hand-out folder may bear one of those names, and no plugin is to be loaded from it.
    QCoreApplication::setLibraryPaths(QStringList());
    QPluginLoader loader(folder + QLatin1Char('/') + QLatin1String(kStylePlugin));
    auto* plugin = qobject_cast<QStylePlugin*>(loader.instance());
    if (plugin == nullptr) return;  // Qt's own Windows style, which it falls back to
    if (QStyle* style = plugin->create(QLatin1String(kStyle))) QApplication::setStyle(style);
}

// Qt's windows on Windows take the window class's icon, IDI_ICON1 of haldrin.rc, while their
// own is empty.
void chooseWindowIcon() {}

}  // namespace haldrin::app
