#pragma once

// Which code page the settings file is read and written in, as a plain rule.
namespace haldrin::platform {

inline constexpr unsigned kUtf8CodePage = 65001;

// The settings file's code page from the program's own ANSI code page. Only when that is UTF-8,
// which a manifest may have made it for this program alone, is the system's own asked for
// (`systemCodePage()`, 0 where it is not known): the file is the machine's, written by older
// programs in the machine's code page.
template <typename ReadSystemCodePage>
unsigned ChooseSettingsCodePage(unsigned processCodePage, ReadSystemCodePage systemCodePage) {
    if (processCodePage != kUtf8CodePage) return processCodePage;
    const unsigned system = systemCodePage();
    return system != 0 ? system : processCodePage;
}

}  // namespace haldrin::platform
