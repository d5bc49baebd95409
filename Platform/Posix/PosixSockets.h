#pragma once
// Unix-domain sockets on a POSIX system.
#include <string>

namespace kestrovane::posix {

// Whether a stream connection to the Unix socket at `path` is accepted within `timeout` seconds. The path with
// its terminating zero must fit the socket address (108 bytes on Linux, 104 on macOS); a longer one is refused.
// The connect does not block past the time-out and is not retried; the socket is closed again at once.
bool unixSocketAccepts(const std::string& path, double timeout);

}  // namespace kestrovane::posix
