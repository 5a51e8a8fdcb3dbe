#include "haldrin/platform/CopyEngine.h"

#include "haldrin/platform/Failure.h"

namespace haldrin::platform {

// Placeholder until the copy engine lands: every copy fails, so no run can report success.
void CopyMatching(CopyKind, const std::string& sourcePattern, const std::string&, bool,
                  const CopyOptions&) {
    throw Failure("copy", sourcePattern, "copying is not built yet");
}

}  // namespace haldrin::platform
