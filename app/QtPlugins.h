#pragma once

#include <QString>

// Where the program's Qt plugins come from. On Windows they lie beside haldrin.exe itself, so
// that the program folder holds no folder of the program's own: the hand-out folder is the last
// subfolder there, whatever its name.
namespace haldrin::app {

// Before the application object is made: the folder Qt takes its platform plugin from. It may
// change the current folder: it answers the one to go back to (empty when it did not change it),
// for restoreCurrentFolder once the object is made.
QString choosePlatformPluginFolder();
void restoreCurrentFolder(const QString& folder);

// After it is made, before any window: the style of the windows, and no plugin looked for in a
// subfolder of the program folder (one of them is the hand-out folder).
void chooseStyle();

// The icon of the program's windows: on Windows the one in the executable's resources, which
// the windows show when Qt has none (no image format plugin is shipped to read the .ico).
void chooseWindowIcon();

}  // namespace haldrin::app
