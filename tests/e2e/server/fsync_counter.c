/* Counts the flushes of a program to disk: loaded before the C library, it appends one
 * byte to the file named by ZT_FSYNC_LOG for every fsync and fdatasync, then flushes as
 * asked.  The file's size is the count, whatever threads or processes made them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static void count_one(char kind) {
    const char *log = getenv("ZT_FSYNC_LOG");
    if (log == NULL) return;
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!write(fd, &kind, 1);
    close(fd);
}

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    count_one('f');
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    count_one('d');
    return real(fd);
}
