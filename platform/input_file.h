// Opening a file the tool only reads (a package).
#pragma once

namespace platform {

// Opens the file read-only without blocking (O_NONBLOCK), so that a FIFO
// at the path cannot hold the tool in open(), and refuses FIFOs and sockets
// (a socket already fails to open): the descriptor, or -1 with errno ENXIO
// for such a file and the open's errno otherwise. Every other kind of file
// is handed back as it is, for the caller's own checks.
[[nodiscard]] int open_input_file(const char *path);

} // namespace platform
