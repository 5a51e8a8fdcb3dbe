#pragma once

#include <ostream>
#include <string>

#include "haldrin/core/ports/FileSystem.h"
#include "haldrin/core/ports/Log.h"
#include "haldrin/core/ports/MessageBox.h"
#include "haldrin/core/ports/RuntimeServices.h"

namespace haldrin::core {

// What a copy run needs from outside the core.
struct CopyRunServices {
    RuntimeServices& Runtime;   // the application folder
    MessageBox& Messages;       // the one outcome message
    FileSystem& Files;          // listing and copying
    std::ostream& Diagnostics;  // one line with the cause of a failure
};

// Copies every subfolder and file of the source (the last subfolder of the application folder)
// into the folder `DestPath` names (DestinationFolder: a relative path is taken in the
// application folder), writing one line per top-level item to `log`, and ends with one message box:
// success, or, after emptying the log, failure. A run whose source is a subfolder and whose
// destination is the application folder itself fails before anything is copied: it would put
// the hand-out beside the program, over the settings file and the program, and its folders
// would change which subfolder the next run hands out.
void RunCopy(CopyRunServices& services, const std::string& DestPath, Log& log);

}  // namespace haldrin::core
