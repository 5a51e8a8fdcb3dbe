#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QPluginLoader>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <QStylePlugin>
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

QString choosePlatformPluginFolder() {
    if (qEnvironmentVariableIsSet(kPlatformPluginPath)) return {};  // the user's own choice
    QString folder;
    try {
        folder = QString::fromStdString(platform::SystemRuntimeServices().AppFolder());
    } catch (const std::exception& failure) {
        // Qt then says itself that it found no platform plugin.
        std::cerr << "haldrin: " << failure.what() << '\n';
        return {};
    }
    // Qt reads the variable through the ANSI code page, which cannot hold every folder's name:
    // it names the current folder, the program's own while the application object is made
    // (Qt keeps the plugins it finds there by their full paths), the caller's again after.
    QString current = QDir::currentPath();
    if (!QDir::setCurrent(folder)) return {};
    qputenv(kPlatformPluginPath, QByteArrayLiteral("."));
    return current;
}

void restoreCurrentFolder(const QString& folder) {
    if (folder.isEmpty()) return;
    QDir::setCurrent(folder);
    qunsetenv(kPlatformPluginPath);  // "." would mean another folder from now on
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
