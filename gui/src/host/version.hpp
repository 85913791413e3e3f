// The program's version text: the version, then the commit it was built from in parentheses
// ("0.5.43 (d61a732)", "0.5.43 (d61a732 modified)" from a tree with changes, "0.5.43 (unknown)"
// without git). The window title, the version badge, --version and get_version all show it. It
// is generated at build time into one small source (gui/cmake/version.cmake).
#pragma once

namespace brisklot {

const char* version_text();

} // namespace brisklot
