/*
 * Probes descriptors 0 to 2 upwards, so the lowest free number open returns is normally the gap
 * itself.
 */
#include "standarddescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace process {

void occupyClosedStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // If opened equals fd, closing it would reopen the gap.
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

} // namespace process
