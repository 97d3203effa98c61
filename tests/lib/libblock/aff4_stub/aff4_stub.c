/* A stand-in AFF4 library for the tests: the "image stream" of a container is the whole file,
 * read raw. It exports the six calls the aff4 driver uses; built as libaff4.so at test time.
 *
 * AFF4_STUB_MODE selects a fault: "errno0" (open fails and leaves errno 0), "negsize" (the
 * object size is -5), "overread" (a read reports one byte more than asked), "readfail" (a
 * read fails with EIO). AFF4_STUB_LOG names a file that gets one line per read:
 * "read offset len". Built with -DAFF4_STUB_NO_READ the library lacks AFF4_read.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* mode(void) {
    const char* m = getenv("AFF4_STUB_MODE");
    return m != NULL ? m : "";
}

const char* AFF4_version(void) { return "stub-1.0"; }

void AFF4_init(void) {}

int AFF4_open(const char* path) {
    if (strcmp(mode(), "errno0") == 0) {
        errno = 0;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd; /* -1 with errno from open */
}

void AFF4_close(int handle) {
    if (handle >= 0) close(handle);
}

int64_t AFF4_object_size(int handle) {
    if (strcmp(mode(), "negsize") == 0) return -5;
    struct stat st;
    if (fstat(handle, &st) != 0) return -1;
    return (int64_t)st.st_size;
}

#ifndef AFF4_STUB_NO_READ
int AFF4_read(int handle, int64_t offset, void* buf, uint32_t len) {
    const char* log = getenv("AFF4_STUB_LOG");
    if (log != NULL) {
        FILE* f = fopen(log, "a");
        if (f != NULL) {
            fprintf(f, "read %lld %u\n", (long long)offset, len);
            fclose(f);
        }
    }
    if (strcmp(mode(), "readfail") == 0) {
        errno = EIO;
        return -1;
    }
    ssize_t r = pread(handle, buf, len, offset);
    if (r < 0) return -1;
    if (strcmp(mode(), "overread") == 0) return (int)r + 1;
    return (int)r;
}
#endif
