#include <QApplication>
#include <QIcon>
#include <QString>

#include "QtPlugins.h"

namespace haldrin::app {

// The system's Qt finds its own plugins where it was installed.
QString choosePlatformPluginFolder() { return {}; }

void restoreCurrentFolder(const QString& /*folder*/) {}

void chooseStyle() {}

void chooseWindowIcon() {
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/haldrin/haldrin.ico")));
}

}  // namespace haldrin::app
