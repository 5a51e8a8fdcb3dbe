#pragma once

// Windows only: whether the tests run under wine (ntdll.dll exports wine_get_version), for the
// tests that wine cannot show and that skip there, saying why.
namespace haldrin::testing {

bool UnderWine();

}  // namespace haldrin::testing
