/*
 * Probes a Unix-domain stream socket with one non-blocking connect, waits a bounded time for its
 * result, and closes the descriptor whatever came of it.
 */
#include "Platform/Posix/PosixSockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace kestrovane::posix {

bool unixSocketAccepts(const std::string& path, double timeout) {
    sockaddr_un address{};
    // A zero byte inside the path would end the address early and name another socket. The added 1
    // is the terminator: with a 108-byte field, 107 characters fit and 108 are refused.
    if (path.empty() || path.find('\0') != std::string::npos || path.size() + 1 > sizeof(address.sun_path)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bool accepted = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        accepted = true;
    } else if (errno == EINPROGRESS) {
        // Wait for the connect to finish, but never past the time-out.
        const double ms = std::isfinite(timeout) && timeout > 0 ? std::min(timeout * 1000.0, 600000.0) : 0.0;
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, static_cast<int>(ms));
        } while (ready < 0 && errno == EINTR);
        // Becoming writable only means that the connect has ended, well or badly; the socket's
        // pending error tells which.
        int error = 0;
        socklen_t length = sizeof(error);
        accepted = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    // EAGAIN: the listener's queue is full, so the engine is not taking connections now.
    ::close(fd);
    return accepted;
}

}  // namespace kestrovane::posix
