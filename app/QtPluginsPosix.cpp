#include <QApplication>
#include <QIcon>
#include <QString>

#include "QtPlugins.h"

namespace haldrin::app {

// The system's Qt finds its own plugins where it was installed.
void choosePlatformPluginFolder() {}

void chooseStyle() {}

void chooseWindowIcon() {
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/haldrin/haldrin.ico")));
}

}  // namespace haldrin::app
