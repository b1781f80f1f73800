/* Preloaded into the program under test: bind() on the port named by
 * KK_TEST_EACCES_PORT fails with EACCES, as it does for an ordinary user on a
 * port the system keeps to itself (tests run as root, who may bind anything). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
    static int (*real_bind)(int, const struct sockaddr*, socklen_t);
    if (!real_bind) real_bind = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
    const char* port = getenv("KK_TEST_EACCES_PORT");
    if (port && addr && addr->sa_family == AF_INET &&
        ntohs(((const struct sockaddr_in*)addr)->sin_port) == atoi(port)) {
        errno = EACCES;
        return -1;
    }
    return real_bind(fd, addr, len);
}
