// Writing a whole buffer to a file descriptor: the one loop every file, pipe and socket writer
// goes through.
#pragma once

#include "result.hpp"

#include <string_view>

namespace brisklot {

// Writes every byte of `bytes` to `fd`. A short write goes on with the rest, an interrupted
// write (EINTR) is retried, and a non-blocking descriptor that is full is waited for, so the
// bytes go out with as few write calls as the descriptor allows: one, whenever it takes them
// all. On a socket, a peer that has gone away is the error EPIPE rather than a SIGPIPE that ends
// the process. The error is the errno of the failed call.
Status<int> write_all(int fd, std::string_view bytes);

} // namespace brisklot
