// Named resource locks between cooperating processes of one user: each name maps to a
// lock file under $HOME/lock, and holding the lock is holding a write lock on that file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/qor.h"

// The path buffer takes the 288 bytes that lock_path builds; link comes first because list links
// are cast straight to lock_t.
struct lock_t {
    dl_link_t link;
    char path[288];
    int fd;
};

namespace {
// Resource names longer than 256 characters are rejected before lock_path, which keeps the copy
// into its 257-byte name buffer in bounds.
constexpr size_t kMaxResource = 256;

dl_link_t _qor_lock_list = {&_qor_lock_list, &_qor_lock_list};

lock_t *first_lock() {
    return reinterpret_cast<lock_t *>(_dl_head(&_qor_lock_list));
}

lock_t *next_lock(lock_t *l) {
    dl_link_t *next = l->link.next;
    return next == &_qor_lock_list ? nullptr : reinterpret_cast<lock_t *>(next);
}

// A handle is accepted only if its address is on the list, so a deleted or unknown pointer is
// refused without reading its fields.
bool listed(const lock_t *id) {
    for (lock_t *l = first_lock(); l != nullptr; l = next_lock(l)) {
        if (l == id) return true;
    }
    return false;
}

// One lock per file within this process; "a/b" and "a#b" both map to $HOME/lock/a#b, so the second
// create fails.
bool path_in_use(const char *path) {
    for (lock_t *l = first_lock(); l != nullptr; l = next_lock(l)) {
        if (std::strcmp(l->path, path) == 0) return true;
    }
    return false;
}

// "$HOME/lock/<resource with '/' as '#'>"; false when HOME is missing or empty, or the
// path does not fit.
bool lock_path(const char *resource, char (&path)[288]) {
    const char *home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return false;
    char name[kMaxResource + 1];
    size_t i = 0;
    for (; resource[i] != '\0'; ++i) name[i] = resource[i] == '/' ? '#' : resource[i];
    name[i] = '\0';
    // snprintf returns the length it wanted to write; any value of 288 or more means the path was
    // cut and is refused.
    const int n = std::snprintf(path, sizeof path, "%s/%s/%s", home, "lock", name);
    return n > 0 && static_cast<size_t>(n) < sizeof path;
}

int open_lock_file(const char *path) {
    int fd;
    do {
        // Only the file is created; the $HOME/lock directory must already exist or open fails.
        fd = open(path, O_RDWR | O_CREAT | O_SYNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    ssize_t w;
    do {
        // Without O_APPEND or O_TRUNC the write lands at offset 0, so repeated opens overwrite the
        // same five bytes instead of growing the file.
        w = write(fd, "dummy", 5);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
        // errno is kept across close so the caller's qor_unix_errno sees the open or write error.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}
}  // namespace

void _qor_init_lock() {
    qor::Trace tr(M_SKL, "_qor_init_lock");
    _dl_init(&_qor_lock_list);
    tr.ret();
}

// cmd 0 unlocks, 1 waits for a write lock and 2 tries once; l_len 0 covers the whole file however
// long it grows, and the third argument is ignored.
int _qor_lockf(int fd, int cmd, long) {
    qor::Trace tr(M_SKL, "_qor_lockf");
    if (cmd < 0 || cmd > 2) {
        errno = EINVAL;
        return tr.ret(-1);
    }
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = cmd == 0 ? F_UNLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return tr.ret(fcntl(fd, cmd == 2 ? F_SETLK : F_SETLKW, &fl) == -1 ? -1 : 0);
}

lock_t *qor_create_lock(const char *resource) {
    qor::Trace tr(M_SKL, "qor_create_lock");
    QOR_NOTE(tr, qor::LV_C, "resource = (%s)\n", resource ? resource : "");
    char path[288];
    if (resource == nullptr || resource[0] == '\0' || std::strlen(resource) > kMaxResource ||
        !lock_path(resource, path) || path_in_use(path)) {
        qor_errno = qor::E_INVAL;
        return tr.ret<lock_t *>(nullptr);
    }
    auto *l = static_cast<lock_t *>(qor_malloc(sizeof(lock_t)));
    if (l == nullptr) return tr.ret(l);
    const int fd = open_lock_file(path);
    if (fd < 0) {
        qor_errno = qor_unix_errno();
        qor_free(l);
        return tr.ret<lock_t *>(nullptr);
    }
    std::memcpy(l->path, path, sizeof path);
    l->fd = fd;
    _dl_insert(&l->link, &_qor_lock_list);
    return tr.ret(l);
}

int qor_delete_lock(lock_t *lk_id) {
    qor::Trace tr(M_SKL, "qor_delete_lock");
    QOR_NOTE(tr, qor::LV_C, "lk_id = (%#lx)\n", reinterpret_cast<unsigned long>(lk_id));
    if (!listed(lk_id)) {
        qor_errno = qor::E_INVAL;
        return tr.ret(-1);
    }
    _dl_remove(&lk_id->link);
    // Linux closes the descriptor even when close() reports EINTR: never retry it.
    const int r = close(lk_id->fd);
    const int saved = errno;
    qor_free(lk_id);
    // EINTR is counted as success, since the descriptor is already gone; the record is freed
    // either way.
    if (r != 0 && saved != EINTR) {
        errno = saved;
        qor_errno = qor_unix_errno();
        return tr.ret(-1);
    }
    return tr.ret(0);
}

int qor_hold_lock(lock_t *lk_id, int waitflag) {
    qor::Trace tr(M_SKL, "qor_hold_lock");
    QOR_NOTE(tr, qor::LV_C, "lk_id = (%#lx), waitflag = (%d)\n",
             reinterpret_cast<unsigned long>(lk_id), waitflag);
    if ((waitflag != 0 && waitflag != 1) || !listed(lk_id)) {
        qor_errno = qor::E_INVAL;
        return tr.ret(-1);
    }
    lseek(lk_id->fd, 0, SEEK_SET);
    // A SIGTERM that came just before the wait is not lost.
    if (waitflag == 1 && qor_isterm() != 0) return tr.ret(-1);
    // With waitflag 1 an interrupted wait retries until the lock is got or a SIGTERM is seen; with
    // waitflag 0 a lock held elsewhere fails at once.
    while (_qor_lockf(lk_id->fd, waitflag == 1 ? 1 : 2, 0) != 0) {
        if (errno == EINTR) {
            if (qor_isterm() != 0) return tr.ret(-1);
            continue;
        }
        qor_errno = qor_unix_errno();
        return tr.ret(-1);
    }
    return tr.ret(0);
}

int qor_release_lock(lock_t *lk_id) {
    qor::Trace tr(M_SKL, "qor_release_lock");
    QOR_NOTE(tr, qor::LV_C, "lk_id = (%#lx)\n", reinterpret_cast<unsigned long>(lk_id));
    if (!listed(lk_id)) {
        qor_errno = qor::E_INVAL;
        return tr.ret(-1);
    }
    lseek(lk_id->fd, 0, SEEK_SET);
    // An interrupted unlock is retried; any other error is returned as -1.
    while (_qor_lockf(lk_id->fd, 0, 0) != 0) {
        if (errno == EINTR) continue;
        qor_errno = qor_unix_errno();
        return tr.ret(-1);
    }
    return tr.ret(0);
}
