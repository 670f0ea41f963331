// The standard descriptors held open, for the parts that watch the program.
// A closed one is the lowest free descriptor, so the next file or connection
// opened (a log, the X connection) would land on it and take what is written
// to that stream. /dev/null holds the place, read-only, so that a write to a
// closed standard output still fails (EBADF) as it would have. The program
// has a copy of its own, so that it stays one file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace rt {

// False, with errno set, when one is closed and /dev/null cannot take its place.
inline bool hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDONLY) != fd) {
            return false;
        }
    }
    return true;
}

} // namespace rt
