// The program's version text: the version, then the build identifier in parentheses. The window
// title and get_version both show it.
#pragma once

namespace brisklot {

inline constexpr const char* kVersionText = "0.5.43 (6dfad086)";

} // namespace brisklot
