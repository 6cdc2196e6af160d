#pragma once
// Which names every system the programs run on can hold as one plain file
// or folder name: Windows' rules, applied on every system alike, so that a
// name taken from outside (a manifest, an archive) is handled the same way
// everywhere.
#include <string_view>

namespace orv {

// Whether Windows takes `name` as a device, whatever its extension:
// "CON", "nul.txt", "COM1", "LPT\u00b9.log", "CONIN$".
bool isWindowsDeviceName(std::string_view name);

// Whether `name` (one element, no separators, not empty) names a plain file
// on Windows: no control characters, no alternate data stream (":"), none of
// < > " | ? *, no trailing dot or blank (Windows drops them), no device.
bool plainWindowsFileName(std::string_view name);

}  // namespace orv
