// write_all over send(2) with MSG_NOSIGNAL for sockets and write(2) for everything else.
#include "write_all.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisklot {

Status<int> write_all(int fd, std::string_view bytes) {
    bool socket = true; // until the descriptor says otherwise
    while (!bytes.empty()) {
        ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                           : ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            return Err(EIO); // nothing taken and no reason given: do not spin
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == ENOTSOCK && socket) {
            socket = false;
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR)
                return Err(errno);
            continue;
        }
        return Err(error);
    }
    return ok_unit();
}

} // namespace brisklot
