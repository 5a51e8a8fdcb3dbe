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
    RuntimeServices& runtime;   // the application folder
    MessageBox& messages;       // the one outcome message
    FileSystemFactory& files;   // the run's file-system object
    std::ostream& diagnostics;  // one line with the cause of a failure
};

// Copies every subfolder and file of the source (the last subfolder of the application folder)
// into `DestPath`, writing one line per top-level item to `log`, and ends with one message box:
// success, or, after emptying the log, failure.
void RunCopy(CopyRunServices& services, const std::string& DestPath, Log& log);

}  // namespace haldrin::core
