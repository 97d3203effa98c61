/* Fault injection for end-to-end tests, loaded with LD_PRELOAD.
 *
 * Wraps pread/pread64/pwrite/pwrite64 and read/write (the sequential calls GNU dd makes) on the
 * one file named by ZQ_FAULT_PATH. A call whose byte range [offset, offset + len) overlaps
 * [ZQ_FAULT_START, ZQ_FAULT_END) fails with ZQ_FAULT_ERRNO, at most ZQ_FAULT_TIMES times
 * (-1 or unset: every time). ZQ_FAULT_OP selects "read", "write" or "rw" (default "read").
 * ZQ_FAULT_DELAY_MS slows down every matching call of the selected kind, fault or not, so a copy
 * lasts long enough for signals. ZQ_FAULT_LOG names a file that gets one line per injected
 * fault: "op offset len errno". ZQ_FAULT_SHORT=1 turns a write fault into a short write: half
 * of the bytes are written and their count returned, without an error.
 *
 * Offsets of the sequential calls are the descriptor's position (lseek SEEK_CUR).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*write_fn)(int, const void*, size_t);

static pread_fn real_pread;
static pread_fn real_pread64;
static pwrite_fn real_pwrite;
static pwrite_fn real_pwrite64;
static read_fn real_read;
static write_fn real_write;

static int cfg_loaded;
static int cfg_active;
static int cfg_found; /* the file exists and its identity is known */
static char cfg_path[4096];
static dev_t cfg_dev;
static ino_t cfg_ino;
static int cfg_rdev_match; /* a device node: compare st_rdev */
static dev_t cfg_rdev;
static int cfg_errno = EIO;
static long long cfg_start;
static long long cfg_end = LLONG_MAX;
static long cfg_times = -1;
static int cfg_ops = 1; /* 1 read, 2 write, 3 both */
static long cfg_delay_ms;
static int cfg_short;
static char cfg_log[4096];
static long g_hits;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static void load_real(void) {
    if (real_read != NULL) return;
    real_pread = (pread_fn)dlsym(RTLD_NEXT, "pread");
    real_pread64 = (pread_fn)dlsym(RTLD_NEXT, "pread64");
    real_pwrite = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
    real_pwrite64 = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite64");
    real_write = (write_fn)dlsym(RTLD_NEXT, "write");
    real_read = (read_fn)dlsym(RTLD_NEXT, "read");
}

static int parse_errno(const char* s) {
    if (s == NULL || *s == 0) return EIO;
    if (strcmp(s, "EIO") == 0) return EIO;
    if (strcmp(s, "EAGAIN") == 0) return EAGAIN;
    if (strcmp(s, "ENOSPC") == 0) return ENOSPC;
    if (strcmp(s, "ENODATA") == 0) return ENODATA;
    if (strcmp(s, "ENXIO") == 0) return ENXIO;
    if (strcmp(s, "EINTR") == 0) return EINTR;
    if (strcmp(s, "EBADF") == 0) return EBADF;
    return atoi(s);
}

static void load_cfg(void) {
    if (cfg_loaded) return;
    pthread_mutex_lock(&g_lock);
    if (!cfg_loaded) {
        const char* path = getenv("ZQ_FAULT_PATH");
        if (path != NULL) {
            snprintf(cfg_path, sizeof cfg_path, "%s", path);
            cfg_active = 1;
        }
        cfg_errno = parse_errno(getenv("ZQ_FAULT_ERRNO"));
        const char* v = getenv("ZQ_FAULT_START");
        if (v != NULL) cfg_start = atoll(v);
        v = getenv("ZQ_FAULT_END");
        if (v != NULL) cfg_end = atoll(v);
        v = getenv("ZQ_FAULT_TIMES");
        if (v != NULL) cfg_times = atol(v);
        v = getenv("ZQ_FAULT_OP");
        if (v != NULL) cfg_ops = strcmp(v, "write") == 0 ? 2 : strcmp(v, "rw") == 0 ? 3 : 1;
        v = getenv("ZQ_FAULT_DELAY_MS");
        if (v != NULL) cfg_delay_ms = atol(v);
        v = getenv("ZQ_FAULT_SHORT");
        if (v != NULL) cfg_short = atoi(v);
        v = getenv("ZQ_FAULT_LOG");
        if (v != NULL) snprintf(cfg_log, sizeof cfg_log, "%s", v);
        cfg_loaded = 1;
    }
    pthread_mutex_unlock(&g_lock);
}

/* The file may be created by the program itself (an output): its identity is taken at the
 * first call after it exists. */
static int resolve_path(void) {
    if (cfg_found) return 1;
    struct stat st;
    if (stat(cfg_path, &st) != 0) return 0;
    pthread_mutex_lock(&g_lock);
    cfg_dev = st.st_dev;
    cfg_ino = st.st_ino;
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
        cfg_rdev_match = 1;
        cfg_rdev = st.st_rdev;
    }
    cfg_found = 1;
    pthread_mutex_unlock(&g_lock);
    return 1;
}

static int fd_matches(int fd) {
    if (!resolve_path()) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    if (cfg_rdev_match) return (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) && st.st_rdev == cfg_rdev;
    return st.st_dev == cfg_dev && st.st_ino == cfg_ino;
}

static void note(const char* op, long long off, size_t len, int eno) {
    if (cfg_log[0] == 0) return;
    int saved = errno;
    int fd = open(cfg_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[128];
        int n = snprintf(line, sizeof line, "%s %lld %zu %d\n", op, off, len, eno);
        if (n > 0) real_write(fd, line, (size_t)n);
        close(fd);
    }
    errno = saved;
}

static void delay(void) {
    if (cfg_delay_ms <= 0) return;
    struct timespec ts = {cfg_delay_ms / 1000, (cfg_delay_ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* 1 when this call is to fail (errno set), 2 when a write is to be cut short, 0 to go ahead.
 * kind 1 read, 2 write. */
static int inject(int fd, int kind, long long off, size_t len, const char* op) {
    load_cfg();
    if (!cfg_active || (cfg_ops & kind) == 0 || !fd_matches(fd)) return 0;
    delay();
    if (off < 0) return 0;
    long long end = off + (long long)len;
    if (!(off < cfg_end && end > cfg_start && len > 0)) return 0;
    int fire = 0;
    pthread_mutex_lock(&g_lock);
    if (cfg_times < 0 || g_hits < cfg_times) {
        g_hits++;
        fire = 1;
    }
    pthread_mutex_unlock(&g_lock);
    if (!fire) return 0;
    if (kind == 2 && cfg_short) {
        note(op, off, len, 0);
        return 2;
    }
    note(op, off, len, cfg_errno);
    errno = cfg_errno;
    return 1;
}

ssize_t pread(int fd, void* buf, size_t len, off_t off) {
    load_real();
    if (inject(fd, 1, (long long)off, len, "pread")) return -1;
    return real_pread(fd, buf, len, off);
}

ssize_t pread64(int fd, void* buf, size_t len, off_t off) {
    load_real();
    if (inject(fd, 1, (long long)off, len, "pread")) return -1;
    return real_pread64(fd, buf, len, off);
}

ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) {
    load_real();
    int f = inject(fd, 2, (long long)off, len, "pwrite");
    if (f == 1) return -1;
    return real_pwrite(fd, buf, f == 2 ? len / 2 : len, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t len, off_t off) {
    load_real();
    int f = inject(fd, 2, (long long)off, len, "pwrite");
    if (f == 1) return -1;
    return real_pwrite64(fd, buf, f == 2 ? len / 2 : len, off);
}

ssize_t read(int fd, void* buf, size_t len) {
    load_real();
    if (cfg_loaded && !cfg_active) return real_read(fd, buf, len);
    long long off = (long long)lseek(fd, 0, SEEK_CUR);
    if (off >= 0 && inject(fd, 1, off, len, "read")) return -1;
    return real_read(fd, buf, len);
}

ssize_t write(int fd, const void* buf, size_t len) {
    load_real();
    if (cfg_loaded && !cfg_active) return real_write(fd, buf, len);
    long long off = (long long)lseek(fd, 0, SEEK_CUR);
    int f = off >= 0 ? inject(fd, 2, off, len, "write") : 0;
    if (f == 1) return -1;
    return real_write(fd, buf, f == 2 ? len / 2 : len);
}
