// Wiping secrets: a buffer that held a password is overwritten before its memory is released.
#pragma once

#include <optional>
#include <string>

namespace brisklot {

// Overwrites the text's bytes with zeros (explicit_bzero: the compiler may not drop it), then
// empties it.
void wipe(std::string& secret);
void wipe(std::optional<std::string>& secret);

} // namespace brisklot
