// The configuration and the order journal describe the trader's accounts: their folder and files
// are the user's alone (folders 0700, files 0600), whatever the umask says.
#pragma once

#include "result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace brisklot {

// Creates `folder` and any missing parent; each folder created here is 0700. Folders that exist
// keep their permissions. Errors are the system's text.
Status<> create_private_folder(const std::filesystem::path& folder);

// Creates `file` empty with mode 0600 when it is missing; an existing file loses any access by
// group and others.
Status<> make_private_file(const std::filesystem::path& file);

// Writes `text` to a new file (0600) in the same folder, flushes it to the disk and renames it
// over `file`: a reader sees the old file or the new one whole, never half of one, and a
// symbolic link at `file` is replaced, its target untouched. Errors are the system's text.
Status<> replace_private_file(const std::filesystem::path& file, std::string_view text);

} // namespace brisklot
