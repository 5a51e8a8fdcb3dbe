#pragma once

#include <string>

namespace haldrin::testing {

// The UTF-8 form of `letter`, a code point of the Basic Multilingual Plane (as the disks' up-case
// tables hold them).
inline std::string Utf8(char32_t letter) {
    std::string out;
    if (letter < 0x80) {
        out.push_back(static_cast<char>(letter));
    } else if (letter < 0x800) {
        out.push_back(static_cast<char>(0xC0 | letter >> 6));
        out.push_back(static_cast<char>(0x80 | (letter & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | letter >> 12));
        out.push_back(static_cast<char>(0x80 | (letter >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (letter & 0x3F)));
    }
    return out;
}

}  // namespace haldrin::testing
