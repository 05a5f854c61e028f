/* Loaded with LD_PRELOAD into the daemon: a kernel without epoll (before 2.6.27 there is no
 * epoll_create1), where every attempt to make an epoll set fails with ENOSYS. */
#include <errno.h>
#include <sys/epoll.h>

int epoll_create1(int flags) {
    (void)flags;
    errno = ENOSYS;
    return -1;
}

int epoll_create(int size) {
    (void)size;
    errno = ENOSYS;
    return -1;
}
