/*
 * Declares the overrides through which users of core::RuntimeServices reach the program's folder,
 * the working directory and simple file reads and writes.
 */
#pragma once

#include "haldrin/core/ports/RuntimeServices.h"

namespace haldrin::platform {

// The run-time services over POSIX calls.
class PosixRuntimeServices : public core::RuntimeServices {
  public:
    std::string AppFolder() override;
    void ChangeDirectory(const std::string& path) override;
    std::string ReadFirstLine(const std::string& path) override;
    void WriteWholeFile(const std::string& path, std::string_view contents) override;
};

}  // namespace haldrin::platform
