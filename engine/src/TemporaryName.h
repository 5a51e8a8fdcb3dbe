#pragma once

#include <string>
#include <string_view>

// The names the copy writes its temporaries under: ".haldrin-", six letters or digits, ".tmp";
// on the kernel's vfat a short one instead, "HL", six capitals or digits, ".TMP", which the
// folder holds in one entry of its own (see RandomShortTemporaryName).
namespace haldrin::engine {

// A fresh name of the first shape, the six characters drawn at random.
std::string RandomTemporaryName();

// A fresh name of the short shape. vfat keeps a name of eight capitals or digits and a
// three-letter extension in the short entry alone, with no entries for a long name before it,
// so the name cannot reach the disk in part (the entries of one long name may lie in two blocks,
// each written when it is). The folder may show it in small letters (mounted with
// "shortname=lower").
std::string RandomShortTemporaryName();

// Whether `name` is shaped like this program's temporaries, either shape (the short one in
// either case). Only a run's journal tells whether one is really a temporary of the program's.
bool IsTemporaryName(std::string_view name);

}  // namespace haldrin::engine
