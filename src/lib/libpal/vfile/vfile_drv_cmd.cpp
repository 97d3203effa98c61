// Virtual-file driver 3: the output of a command, run without a shell and read whole at open.
#define LOG_TAG "pal"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_proc.h"
#include "libpal/string/str_buf.h"
#include "libpal/vfile/pal_vfile.h"
#include "libpal/vfile/vfile_text.h"
#include "liblog/log2.h"

namespace {

// Runs a command to completion of its output at open, keeps that output in memory, and serves
// later reads and seeks from the copy. The handle given to the vfile layer is a pointer to this
// context, which owns the process record and the text until close. The open drains both pipes
// before it picks which stream becomes the text, so the size is known from the start and seeking
// works although the source was a pipe. The driver table at the end ties these functions together
// and is reachable once registered.
struct vfdrv_cmd_ctx {
    os_proc* proc;
    char* text;             // owned; the output (binary-safe, NUL-terminated)
    vfile_text_cursor cur;  // over text
};

vfdrv_cmd_ctx* as_ctx(uintptr_t h)
{
    return reinterpret_cast<vfdrv_cmd_ctx*>(h);
}

// Storing -1 marks the descriptor as closed, so a second call does nothing and drain_both leaves
// it out of its next poll.
void close_fd(int32_t* fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// Reads the child's standard output and standard error together until both pipes close, so a
// child that fills one pipe while the other is being waited for never blocks.
bool drain_both(os_proc* proc, str_buf* out, str_buf* err)
{
    // These point into proc itself, so a pipe closed here is also marked closed in the process
    // record.
    int32_t* fds[2] = {&proc->data_fd, &proc->err_fd};
    str_buf* bufs[2] = {out, err};
    for (;;) {
        pollfd pf[2];
        int idx[2];
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i) {
            if (*fds[i] >= 0) {
                // The poll set is packed, and idx maps each entry back to its stream: with
                // standard output closed, standard error sits in pf[0] and idx[0] is 1.
                pf[n] = {*fds[i], POLLIN, 0};
                idx[n++] = i;
            }
        }
        if (n == 0)
            return true;
        if (poll(pf, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            log_err("poll error: %s\n", os_last_error_str());
            return false;
        }
        for (nfds_t k = 0; k < n; ++k) {
            // Any event leads to a read, not just POLLIN, because a hang-up can arrive alone and
            // only the read returning 0 closes the pipe and lets the loop end.
            if (pf[k].revents == 0)
                continue;
            const int i = idx[k];
            char chunk[16384];
            const ssize_t r = read(*fds[i], chunk, sizeof(chunk));
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // A read error other than EINTR or EAGAIN ends this stream like end of file; bytes
            // already gathered are kept.
            if (r <= 0) {
                close_fd(fds[i]);
                continue;
            }
            if (str_buf_add(bufs[i], chunk, static_cast<uint64_t>(r)) != 0) {
                log_err("out of memory reading a command's output\n");
                return false;
            }
        }
    }
}

// Length of the first word of a command (the program), for messages.
int prog_len(const char* cmd)
{
    const char* p = cmd;
    while (*p == ' ' || *p == '\t')
        ++p;
    const char* e = p;
    while (*e != '\0' && *e != ' ' && *e != '\t')
        ++e;
    // Counted from cmd, not from the word, because the caller prints from cmd: "  ls -l" gives 4.
    // The cap of 256 bounds the log line.
    return static_cast<int>(std::min<ptrdiff_t>(e - cmd, 256));
}

// Blocks until both pipes are closed, as the poll has no timeout. Returns 0 on failure, which the
// vfile layer takes as no handle.
uintptr_t vfdrv_cmd_open(void* user, const char* cmd, uint32_t flags)
{
    (void)user;
    (void)flags;
    if (cmd == nullptr)
        return 0;
    os_proc* proc = os_popen_imp(0, cmd, "r");
    if (proc == nullptr) {
        log_err("command [%.*s] failed to start: %s\n", prog_len(cmd), cmd, os_last_error_str());
        return 0;
    }
    str_buf* out = str_buf_new();
    str_buf* err = str_buf_new();
    auto* c = static_cast<vfdrv_cmd_ctx*>(os_malloc0(sizeof(vfdrv_cmd_ctx)));
    if (out == nullptr || err == nullptr || c == nullptr || !drain_both(proc, out, err)) {
        str_buf_free(out);
        str_buf_free(err);
        os_free(c);
        os_proc_free(proc);
        return 0;
    }
    // No standard output: the standard error stands in for it.
    str_buf* use = out->len > 0 ? out : err;
    // One byte of standard output is enough to discard all of standard error; with 0 and 40 bytes,
    // the 40 error bytes become the text.
    str_buf* other = use == out ? err : out;
    c->cur.len = static_cast<int64_t>(use->len);
    c->text = str_buf_detach(use);
    str_buf_free(other);
    if (c->text == nullptr) {
        c->text = os_strdup("");
        c->cur.len = 0;
    }
    if (c->text == nullptr) {
        os_free(c);
        os_proc_free(proc);
        return 0;
    }
    c->cur.text = c->text;
    c->proc = proc;
    return reinterpret_cast<uintptr_t>(c);
}

// The result is 0 however the command ended, so zqfile_close does not report its exit status.
int32_t vfdrv_cmd_close(uintptr_t h)
{
    vfdrv_cmd_ctx* c = as_ctx(h);
    os_proc_free(c->proc);
    os_free(c->text);
    os_free(c);
    return 0;
}

int64_t vfdrv_cmd_size(uintptr_t h)
{
    return as_ctx(h)->cur.len;
}

int64_t vfdrv_cmd_seek(uintptr_t h, int64_t offset, int whence)
{
    return vfile_text_seek(&as_ctx(h)->cur, offset, whence);
}

int64_t vfdrv_cmd_read(uintptr_t h, void* buf, uint64_t len)
{
    return vfile_text_read(&as_ctx(h)->cur, buf, len);
}

// With write null, zqfile_open_drv and zqfile_open_handle refuse every mode that is not read-only,
// "r+" included.
const vfile_drv vfdrv_cmd = {
    .mount = nullptr,
    .unmount = nullptr,
    .open = vfdrv_cmd_open,
    .close = vfdrv_cmd_close,
    .size = vfdrv_cmd_size,
    .seek = vfdrv_cmd_seek,
    .read = vfdrv_cmd_read,
    .write = nullptr,
    .flush = nullptr,
    .user = nullptr,
};

}  // namespace

void vfile_drv_cmd_register()
{
    zqfile_drv_register(VFILE_DRV_CMD, &vfdrv_cmd);
}
