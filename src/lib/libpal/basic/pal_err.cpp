// Status codes: the catalogue and its texts, the error record, the errno tables, OS error texts
// and the two check paths.
#include "libpal/basic/pal_err.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "libpal/string/pal_str.h"
#include "libpal/string/str_buf.h"

#define LOG_TAG "pal"
#include "liblog/log2.h"

namespace {

// msg points to a string literal, so a text taken from the catalogue stays valid for the whole run
// and must not be freed.
struct verr_row {
    int32_t code;
    const char* msg;
};

// The status catalogue, searched in this order; the first row of a code gives its text.
constexpr verr_row g_verr_table[] = {
    {0, "Success."},
    {-1, "General failure - DON'T USE THIS!!!."},
    {-2, "Invalid parameter."},
    {-3, "Invalid magic or cookie."},
    {-4, "Invalid handle."},
    {-5, "Failed to lock the address range."},
    {-6, "Invalid memory pointer."},
    {-7, "Failed to patch the IDT."},
    {-8, "Memory allocation failed."},
    {-9, "Already loaded."},
    {-10, "Permission denied."},
    {-11, "Version mismatch."},
    {-12, "The request function is not implemented."},
    {-13, "Invalid flags was given."},
    {-14, "The request was aborted."},
    {-18, "Not equal."},
    {-19, "The specified path does not point at a symbolic link."},
    {-20, "Failed to allocate temporary memory."},
    {-21, "Invalid file mode mask (RTFMODE)."},
    {-22, "Incorrect call order."},
    {-23, "There is no TLS (thread local storage) available for storing the current thread."},
    {-24, "Failed to set the TLS (thread local storage) entry which points to our thread structure."},
    {-26, "Not able to allocate contiguous memory."},
    {-27, "No memory available for page table or page directory."},
    {-28, "Already initialized."},
    {-29, "The specified thread is dead."},
    {-30, "The specified thread is not waitable."},
    {-31, "Pagetable not present."},
    {-32, "Invalid context. Typically an API was used by the wrong thread."},
    {-33, "The per process timer is busy."},
    {-34, "Address conflict."},
    {-35, "Unresolved (unknown) host platform error."},
    {-36, "Invalid function."},
    {-37, "Not supported."},
    {-38, "Access denied."},
    {-39, "Call interrupted."},
    {-40, "Timeout."},
    {-41, "Buffer too small to save result."},
    {-42, "Data size overflow."},
    {-43, "Max threads number reached."},
    {-44, "Max process number reached."},
    {-45, "The recipient process has refused the signal."},
    {-46, "A signal is already pending."},
    {-47, "The signal being posted is not correct."},
    {-48, "The state changed. This is a generic error message and needs a context to make sense."},
    {-49, "Error while parsing UUID string."},
    {-50, "The specified process was not found."},
    {-51, "The process specified to a non-block wait had not exited."},
    {-52, "Retry the operation."},
    {-53, "Generic parse error."},
    {-54, "Value out of range."},
    {-55, "A numeric conversion encountered a value which was too big for the target."},
    {-56, "The number begin converted (string) contained no digits."},
    {-57, "Encountered a '-' during conversion to an unsigned value."},
    {-58, "Error while characters translation (unicode and so)."},
    {-59, "Encountered unicode code point which is reserved for use as endian indicator (0xffff or 0xfffe)."},
    {-60, "Encountered unicode code point in the surrogate range (0xd800 to 0xdfff)."},
    {-61, "A string claiming to be UTF-8 is incorrectly encoded."},
    {-62, "A string claiming to be in UTF-16 is incorrectly encoded."},
    {-63, "Encountered a unicode code point which cannot be represented as UTF-16."},
    {-64, "Got an out of memory condition trying to allocate a string."},
    {-65, "Got an out of memory condition trying to allocate a UTF-16 (/UCS-2) string."},
    {-66, "Get an out of memory condition trying to allocate a code point array."},
    {-67, "Can't free the memory because it's used in mapping."},
    {-68, "The timer can't be started because it's already active."},
    {-69, "The timer can't be stopped because it's already suspended."},
    {-70, "The operation was cancelled by the user (copy) or another thread (local ipc)."},
    {-71, "Failed to initialize a memory object. Exactly what this means is OS specific."},
    {-72, "Out of memory condition when allocating memory with low physical backing."},
    {-73, "Out of memory condition when allocating physical memory (without mapping)."},
    {-74, "The address (virtual or physical) is too big."},
    {-75, "Failed to map a memory object."},
    {-76, "Trailing characters."},
    {-77, "Trailing spaces."},
    {-78, "Generic not found error."},
    {-79, "Generic invalid state error."},
    {-80, "Generic out of resources error."},
    {-81, "No more handles available, too many open handles."},
    {-82, "Preemption is disabled. The requested operation can only be performed when preemption is enabled."},
    {-83, "End of string."},
    {-84, "A page count is out of range."},
    {-85, "Generic object destroyed status."},
    {-86, "Generic dangling objects status."},
    {-87, "Invalid Base64 encoding."},
    {-88, "Return instigated by a callback or similar."},
    {-89, "Authentication failure."},
    {-90, "Not a power of two."},
    {-91, "Status code, typically given as a parameter, that isn't supposed to be used."},
    {-92, "Concurrent access to the object is not allowed."},
    {-93, "The caller does not have a reference to the object. This status is used when two threads is caught sharing the same object reference."},
    {-95, "Generic no change error."},
    {-96, "Out of memory condition when allocating executable memory."},
    {-97, "The alignment is not supported."},
    {-98, "Duplicate something."},
    {-99, "Something is missing."},
    {-100, "Unresolved (unknown) file i/o error."},
    {-101, "File/Device open failed."},
    {-102, "File not found."},
    {-103, "Path not found."},
    {-104, "Invalid (malformed) file/path name."},
    {-105, "The object in question already exists."},
    {-106, "Too many open files."},
    {-107, "Seek error."},
    {-108, "Seek below file start."},
    {-109, "Trying to seek on device."},
    {-110, "Reached the end of the file."},
    {-111, "Generic file read error."},
    {-112, "Generic file write error."},
    {-113, "Write protect error."},
    {-114, "Sharing violation, file is being used by another process."},
    {-115, "Unable to lock a region of a file."},
    {-116, "File access error, another process has locked a portion of the file."},
    {-117, "File or directory can't be created."},
    {-118, "Directory can't be deleted."},
    {-119, "Can't move file to another disk."},
    {-120, "The filename or extension is too long."},
    {-121, "Media not present in drive."},
    {-122, "The type of media was not recognized. Not formatted?."},
    {-123, "Can't unlock - region was not locked."},
    {-124, "Unrecoverable error: lock was lost."},
    {-125, "Can't delete directory with files."},
    {-126, "A directory operation was attempted on a non-directory object."},
    {-127, "A non-directory operation was attempted on a directory object."},
    {-128, "Tried to grow a file beyond the limit imposed by the process or the filesystem."},
    {-129, "No pending request the aio context has to wait for completion."},
    {-130, "The request could not be canceled or prepared for another transfer because it is still in progress."},
    {-131, "The request could not be canceled because it already completed."},
    {-132, "The I/O context couldn't be destroyed because there are still pending requests."},
    {-133, "The requests couldn't be submitted because that would exceed the capacity of the context."},
    {-134, "The request was canceled."},
    {-135, "The request wasn't submitted so it can't be canceled."},
    {-136, "A request was not prepared and thus could not be submitted."},
    {-137, "Not all requests could be submitted due to resource shortage."},
    {-138, "Device or resource is busy."},
    {-139, "A file operation was attempted on a non-file object."},
    {-140, "A non-file operation was attempted on a file object."},
    {-141, "Unexpected filesystem object type."},
    {-142, "A path does not start with a root specification."},
    {-143, "A path is relative, expected an absolute path."},
    {-144, "A path is not relative (start with root), expected an relative path."},
    {-145, "Zero length path."},
    {-146, "There are not enough events available on the host to create the I/O context. This exact meaning is host platform dependent."},
    {-147, "Invalid file head data."},
    {-148, "Invalid file baby data."},
    {-149, "The specified file is read only."},
    {-150, "Unresolved (unknown) disk i/o error."},
    {-151, "Invalid drive number."},
    {-152, "Disk is full."},
    {-153, "Disk was changed."},
    {-154, "Drive is locked."},
    {-155, "The specified disk or diskette cannot be accessed."},
    {-156, "Too many symbolic links."},
    {-157, "The OS does not support setting the time stamps on a symbolic link."},
    {-158, "The OS does not support changing the owner of a symbolic link."},
    {-159, "Symbolic link not allowed."},
    {-200, "Unresolved (unknown) search error."},
    {-201, "No more files found."},
    {-202, "No more search handles available."},
    {203, "RTDirReadEx() failed to retrieve the extra data which was requested."},
    {-225, "Internal error - this should never happen."},
    {-226, "Internal error no. 2."},
    {-227, "Internal error no. 3."},
    {-228, "Internal error no. 4."},
    {-229, "Internal error no. 5."},
    {-230, "Internal error: Unexpected status code."},
    {-231, "Internal error: Unexpected status code."},
    {-232, "Internal error: Unexpected status code."},
    {-233, "Internal error: Uninitialized status code. @remarks This is used by value elsewhere."},
    {-234, "Internal error: Supposedly unreachable default case in a switch."},
    {-250, "Device i/o error."},
    {-251, "Device i/o: Bad unit."},
    {-252, "Device i/o: Not ready."},
    {-253, "Device i/o: Bad command."},
    {-254, "Device i/o: CRC error."},
    {-255, "Device i/o: Bad length."},
    {-256, "Device i/o: Sector not found."},
    {-257, "Device i/o: General failure."},
    {-258, "Device i/o: No such device or address."},
    {-300, "Unresolved (unknown) pipe i/o error."},
    {-301, "Broken pipe."},
    {-302, "Bad pipe."},
    {-303, "Pipe is busy."},
    {-304, "No data in pipe."},
    {-305, "Pipe is not connected."},
    {-306, "More data available in pipe."},
    {-307, "Expected read pipe, got a write pipe instead."},
    {-308, "Expected write pipe, got a read pipe instead."},
    {-350, "Unresolved (unknown) semaphore error."},
    {-351, "Too many semaphores."},
    {-352, "Exclusive semaphore is owned by another process."},
    {-353, "The semaphore is set and cannot be closed."},
    {-354, "The semaphore cannot be set again."},
    {-355, "Attempt to release mutex not owned by caller."},
    {-356, "The semaphore has been opened too many times."},
    {-357, "The maximum posts for the event semaphore has been reached."},
    {-358, "The event semaphore has already been posted."},
    {-359, "The event semaphore has already been reset."},
    {-360, "The semaphore is in use."},
    {-361, "The previous ownership of this semaphore has ended."},
    {-362, "Failed to open semaphore by name - not found."},
    {-363, "Semaphore destroyed while waiting."},
    {-364, "Nested ownership requests are not permitted for this semaphore type."},
    {-365, "Deadlock detected."},
    {-366, "Ping-Pong listen or speak out of turn error."},
    {-367, "Tried to take a semaphore in a bad context."},
    {-368, "Wrong locking order detected."},
    {-369, "Wrong release order detected."},
    {-370, "Attempt to recursively enter a non-recursive lock."},
    {-371, "Invalid parameters passed to the lock validator."},
    {-372, "The lock validator detected a deadlock."},
    {-373, "The lock validator detected an existing deadlock. The deadlock was not caused by the current operation, but existed already."},
    {-374, "Not the lock owner according our records."},
    {-375, "An illegal lock upgrade was attempted."},
    {-376, "The thread is not a valid signaller of the event."},
    {-377, "Internal error in the lock validator or related components."},
    {-400, "Unresolved (unknown) network error."},
    {-401, "The network is busy or is out of resources."},
    {-402, "Net host name not found."},
    {-403, "Network path not found."},
    {-404, "General network printing error."},
    {-405, "The machine is not on the network."},
    {-406, "Name is not unique on the network."},
    {-436, "Operation in progress."},
    {-437, "Operation already in progress."},
    {-438, "Attempted socket operation with a non-socket handle. (This includes closed handles.)."},
    {-439, "Destination address required."},
    {-440, "Message too long."},
    {-441, "Protocol wrong type for socket."},
    {-442, "Protocol not available."},
    {-443, "Protocol not supported."},
    {-444, "Socket type not supported."},
    {-445, "Operation not supported."},
    {-446, "Protocol family not supported."},
    {-447, "Address family not supported by protocol family."},
    {-448, "Address already in use."},
    {-449, "Can't assign requested address."},
    {-450, "Network is down."},
    {-451, "Network is unreachable."},
    {-452, "Network dropped connection on reset."},
    {-453, "Software caused connection abort."},
    {-454, "Connection reset by peer."},
    {-455, "No buffer space available."},
    {-456, "Socket is already connected."},
    {-457, "Socket is not connected."},
    {-458, "Can't send after socket shutdown."},
    {-459, "Too many references: can't splice."},
    {-460, "Too many references: can't splice."},
    {-461, "Connection refused."},
    {-464, "Host is down."},
    {-465, "No route to host."},
    {-466, "Protocol error."},
    {-467, "Incomplete packet was submitted by guest."},
    {-600, "Invalid executable signature."},
    {-608, "Bad executable or dir."},
    {-609, "Symbol (export) not found."},
    {-610, "Module not found."},
    {-619, "Code signing error."},
    {-901, "This indicates that the process does not have sufficient privileges to perform the operation."},
    {-902, "An account is restricted in a certain way."},
};
// Adding or removing a row stops the build until this number is changed as well, which catches a
// row lost in an edit. It does not look at the contents: a duplicate code would pass, and its
// second row would never be reached.
static_assert(sizeof(g_verr_table) / sizeof(g_verr_table[0]) == 259, "catalogue rows");

// One row type serves both directions, with the errno first in each table; g_eno_2_verr is
// searched by eno and g_verr_2_eno by code. The tables are not mirror images. EACCES becomes -38,
// which turns back into EPERM, and ERANGE becomes -2, which turns back into EINVAL. Keep the
// original errno where the exact value matters.
struct eno_row {
    int eno;
    int32_t code;
};

// errno to status code, first match wins. Linux has no ENOATTR (its extended-attribute
// functions report ENODATA) and no EPROCLIM; ENOTSUP and EOPNOTSUPP are one value, so the
// ENOTSUP row decides.
constexpr eno_row g_eno_2_verr[] = {
    {EPERM, -38},           {EACCES, -38},         {ENOENT, -102},          {ENODEV, -102},
    {ESRCH, -50},           {ECHILD, -50},         {EINTR, -39},            {EIO, -250},
    {ENXIO, -258},          {E2BIG, -42},          {EOVERFLOW, -42},        {ENOEXEC, -608},
    {EBADF, -4},            {EDEADLK, -365},       {ENOMEM, -8},            {EFAULT, -6},
    {EBUSY, -138},          {EEXIST, -105},        {EXDEV, -119},           {ENOTDIR, -103},
    {EISDIR, -127},         {EINVAL, -2},          {EDOM, -2},              {ERANGE, -2},
    {ENFILE, -106},         {EMFILE, -106},        {ENOTTY, -36},           {ETXTBSY, -114},
    {EFBIG, -128},          {ENOSPC, -152},        {EDQUOT, -152},          {ESPIPE, -109},
    {EROFS, -113},          {EPIPE, -301},         {EAGAIN, -52},
    {EINPROGRESS, -436},    {EALREADY, -437},      {ENOTSOCK, -438},        {EDESTADDRREQ, -439},
    {EMSGSIZE, -440},       {EPROTOTYPE, -441},    {ENOPROTOOPT, -442},     {EPROTONOSUPPORT, -443},
    {ESOCKTNOSUPPORT, -444}, {ENOTSUP, -37},       {EPFNOSUPPORT, -446},    {EAFNOSUPPORT, -447},
    {EADDRINUSE, -448},     {EADDRNOTAVAIL, -449}, {ENETDOWN, -450},        {ENETUNREACH, -451},
    {ENETRESET, -452},      {ECONNABORTED, -453},  {ECONNRESET, -454},      {ENOBUFS, -455},
    {EISCONN, -456},        {ENOTCONN, -457},      {ESHUTDOWN, -458},       {ETOOMANYREFS, -459},
    {ETIMEDOUT, -40},       {ECONNREFUSED, -461},  {ELOOP, -156},           {ENAMETOOLONG, -120},
    {EHOSTDOWN, -464},      {EHOSTUNREACH, -465},  {ENOTEMPTY, -125},       {ENOLCK, -115},
    {ENOSYS, -12},          {ECANCELED, -14},      {EILSEQ, -58},           {ENODATA, -304},
    {EPROTO, -466},
};

// Status code to errno. -44 has no errno here (no EPROCLIM) and takes the EPERM fallback.
constexpr eno_row g_verr_2_eno[] = {
    {EPERM, -1},            {EPERM, -38},          {EINVAL, -2},            {EBADF, -4},
    {EFAULT, -6},           {ENOMEM, -8},          {ENOSYS, -12},           {ECANCELED, -14},
    {ECANCELED, -70},       {ENOTTY, -36},         {ENOTSUP, -37},          {EINTR, -39},
    {ETIMEDOUT, -40},       {E2BIG, -42},          {ESRCH, -50},            {EAGAIN, -52},
    {EILSEQ, -58},
    {ENOENT, -102},         {ENOTDIR, -103},       {EEXIST, -105},          {EMFILE, -106},
    {ESPIPE, -109},         {EROFS, -113},         {ETXTBSY, -114},         {ENOLCK, -115},
    {EXDEV, -119},          {ENAMETOOLONG, -120},  {ENOTEMPTY, -125},       {EISDIR, -127},
    {EFBIG, -128},          {EBUSY, -138},         {ENOSPC, -152},          {ELOOP, -156},
    {EIO, -250},            {ENXIO, -252},         {ENXIO, -258},           {EPIPE, -301},
    {ENODATA, -304},        {EDEADLK, -365},       {ENOEXEC, -608},
    {EINPROGRESS, -436},    {EALREADY, -437},      {ENOTSOCK, -438},        {EDESTADDRREQ, -439},
    {EMSGSIZE, -440},       {EPROTOTYPE, -441},    {ENOPROTOOPT, -442},     {EPROTONOSUPPORT, -443},
    {ESOCKTNOSUPPORT, -444}, {EOPNOTSUPP, -445},   {EPFNOSUPPORT, -446},    {EAFNOSUPPORT, -447},
    {EADDRINUSE, -448},     {EADDRNOTAVAIL, -449}, {ENETDOWN, -450},        {ENETUNREACH, -451},
    {ENETRESET, -452},      {ECONNABORTED, -453},  {ECONNRESET, -454},      {ENOBUFS, -455},
    {EISCONN, -456},        {ENOTCONN, -457},      {ESHUTDOWN, -458},       {ETOOMANYREFS, -459},
    {ECONNREFUSED, -461},   {EHOSTDOWN, -464},     {EHOSTUNREACH, -465},    {EPROTO, -466},
};

// Stands in until a stack text function is set, so pl_dump_stack has something to print without
// testing for null.
const char* default_stack_text()
{
    return "release no stack info";
}

// Atomic because one thread may set the function while another dumps its stack; no lock is needed
// for that. It is initialized at compile time, so a dump during the construction of other static
// objects already finds a callable function.
std::atomic<pl_stack_text_fn> g_stack_text_fn{default_stack_text};

// Text of errno through the GNU strerror_r: either a constant text or one written into buf.
const char* sys_errno_text(int eno, char* buf, size_t len)
{
    // Callers must use the returned pointer and not buf, which may be left unwritten. As the
    // result can also point into buf, it must not outlive that buffer. The POSIX variant of
    // strerror_r returns an int and would not compile here.
    return strerror_r(eno, buf, len);
}

// The result may lie in the thread's own buffer, so it holds only until the next call on the same
// thread, and a caller that keeps it must copy it. Other threads cannot overwrite it.
const char* last_error_text()
{
    thread_local char buf[256];
    // errno is read before any library call, because strerror_r may change it.
    const int saved = errno;
    if (saved == 0) {
        return "ok";
    }
    const char* text = sys_errno_text(saved, buf, sizeof(buf));
    // Put back so that asking for the text has no side effect: a caller can log the text first and
    // still pass errno to os_verr_get afterwards.
    errno = saved;
    return text;
}

}  // namespace

// Fills the record in place. file and func are stored as pointers and not copied, so they must
// outlive the record, as __FILE__ and __func__ do. The message is formatted into the record
// itself, so its arguments are needed only during the call.
void errp_init(errp* errp, const char* file, int32_t line, const char* func, int32_t code,
               const char* fmt, ...)
{
    // A null record means the caller does not want details; nothing is formatted then.
    if (errp == nullptr) {
        return;
    }
    errp->file = file;
    errp->line = line;
    errp->func = func;
    errp->code = code;
    // Cleared before fmt is looked at, so a reused record does not keep its old message, and one
    // without a format falls back to the catalogue text in errp2str. For the same reason no
    // argument may point into this record's own msg: it would be empty by the time it is
    // formatted.
    errp->msg[0] = '\0';
    if (fmt == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts a long message to the size of msg and still terminates it. A cut message is
    // kept and not treated as an error.
    const int n = vsnprintf(errp->msg, sizeof(errp->msg), fmt, ap);
    va_end(ap);
    // A negative result is an output or encoding error, after which the content of msg cannot be
    // relied on. Emptying it makes errp2str use the text of the code.
    if (n < 0) {
        errp->msg[0] = '\0';
    }
}

// Never returns null. The specific message wins over the catalogue: a record with code -8 and no
// message gives "Memory allocation failed.". When the message is used, the pointer leads into the
// record and is valid only as long as the record lives and is not refilled.
const char* errp2str(const errp* errp)
{
    if (errp == nullptr) {
        return "";
    }
    if (errp->msg[0] != '\0') {
        return errp->msg;
    }
    return verr2str(errp->code);
}

// After the copy dst has its own message text but shares the file and func pointers with src, so
// those strings must outlive both records.
void errp_copy(errp* dst, const errp* src)
{
    // With a null on either side dst keeps what it had; it is not cleared. Copying a record onto
    // itself stops here, before the string copy would run over overlapping memory.
    if (dst == nullptr || src == nullptr || dst == src) {
        return;
    }
    dst->line = src->line;
    dst->file = src->file;
    dst->func = src->func;
    dst->code = src->code;
    str_safecopy(dst->msg, sizeof(dst->msg), src->msg);
}

// Returns a constant text, never null, that the caller must not free. A code without a row, such
// as -15, gives "Invalid error code", so the result can go straight into a format.
const char* verr2str(int32_t code)
{
    // A plain scan from the top, so the rows need no sorting. 0 is found at the first row, -902
    // only at the last, after 259 comparisons.
    for (const verr_row& row : g_verr_table) {
        if (row.code == code) {
            return row.msg;
        }
    }
    // The cast gives %x the unsigned value it expects: -15 is shown as 0xfffffff1.
    log_dbg("Invalid errno=%d (0x%x)\n", code, static_cast<uint32_t>(code));
    return "Invalid error code";
}

// Takes a positive errno value, for example ECONNREFUSED for -461. A negated one matches no row
// and ends as -1.
int32_t os_verr_get(int eno)
{
    // 0 has no row in the table; without this test success would be logged as unknown and returned
    // as -1.
    if (eno == 0) {
        return 0;
    }
    // Several errno values can lead to one code: EINVAL, EDOM and ERANGE all give -2, ENFILE and
    // EMFILE both -106.
    for (const eno_row& row : g_eno_2_verr) {
        if (row.eno == eno) {
            return row.code;
        }
    }
    // An errno without a row still has to count as a failure, so it becomes the general -1. The
    // warning keeps the number, which the returned code no longer shows.
    log_warn("unkown eno=%d\n", eno);
    return -1;
}

// Only code 0 gives errno 0. A code without a row, such as -101, becomes EPERM, so a failure
// cannot turn into success on the way to a POSIX-style caller.
int verr_2_posix(int32_t code)
{
    if (code == 0) {
        return 0;
    }
    // Searched by code. Different codes may share an errno: -14 and -70 both give ECANCELED, -252
    // and -258 both ENXIO.
    for (const eno_row& row : g_verr_2_eno) {
        if (row.code == code) {
            return row.eno;
        }
    }
    // Positive codes without a row end here too, since only 0 was handled above.
    log_warn("unkown verrno = %d\n", code);
    return EPERM;
}

// Code 0 sets errno to 0, so a success status clears an earlier error.
void os_set_errno_verr(int32_t code)
{
    const int eno = verr_2_posix(code);
    // Assigned last, because the lookup may write a log line for an unknown code and that could
    // itself change errno.
    errno = eno;
}

// Has the same effect as os_set_errno_verr, including the clearing of errno for code 0 and EPERM
// for an unknown code.
void os_set_errno_verr2(int32_t code)
{
    const int eno = verr_2_posix(code);
    errno = eno;
}

// Must be called before other calls can overwrite errno. The text follows the rules of
// last_error_text: valid until the next call on this thread, with errno left as it was.
const char* os_last_error_str()
{
    return last_error_text();
}

// Uses the same helper and the same per-thread buffer as os_last_error_str, so a result of one
// function can be overwritten by a call of the other. Two texts needed at once must be copied.
const char* os_file_last_error_str()
{
    return last_error_text();
}

// Writes the text into the caller's buffer and returns that same pointer, so it can be used
// directly as a log argument. len is the full size of buf with room for the terminating zero. The
// number comes in as an argument; the current errno is not consulted.
char* os_errno_2_str(int eno, char* buf, int32_t len)
{
    // With no buffer or no room, nothing is written, not even a terminator, so a result for len 0
    // must not be read as a string.
    if (buf == nullptr || len <= 0) {
        return buf;
    }
    if (eno == 0) {
        str_safecopy_trunc(buf, static_cast<uint64_t>(len), "ok");
        return buf;
    }
    // A local buffer is enough here, as the text is copied into buf before the function returns. A
    // text that does not fit buf is cut.
    char tmp[256];
    str_safecopy_trunc(buf, static_cast<uint64_t>(len), sys_errno_text(eno, tmp, sizeof(tmp)));
    char* start = str_trim(buf);
    // The caller expects the text at the start of buf, so text that begins further in is moved
    // down. For two leading blanks and "No", 3 bytes move, the terminator included. memmove is
    // needed because source and target overlap.
    if (start != buf) {
        memmove(buf, start, strlen(start) + 1);
    }
    // If nothing is left after trimming, the number itself is shown, so the message is not blank:
    // 5 gives "unkown os_errno=5 (0x5)".
    if (buf[0] == '\0') {
        str_sprintf_s(buf, static_cast<uint64_t>(len), "unkown os_errno=%u (0x%x)", static_cast<unsigned>(eno),
                      static_cast<unsigned>(eno));
    }
    return buf;
}

// Null restores the default, so the stored pointer is never null. A dump that has already loaded
// the previous function may still be running it after this call returns, so that function must
// remain callable.
void pl_set_stack_text_fn(pl_stack_text_fn fn)
{
    g_stack_text_fn.store(fn != nullptr ? fn : default_stack_text);
}

void pl_dump_stack()
{
    // The pointer is loaded once and called at once. The text is passed as an argument rather than
    // as the format, so a percent sign in it is printed as it stands. The function must return a
    // valid string.
    log_err("[%s]\n", g_stack_text_fn.load()());
}

// Does not return. It raises SIGSEGV so that an assertion ends like a crash and reaches the
// installed handler, then forces the default action, and finally exits if the process is still
// alive.
void pl_assert_abort()
{
    // The fault handler, when installed, logs the crash and ends the process with 254.
    raise(SIGSEGV);
    // Still here: the signal was blocked, ignored or its handler returned. Die by it anyway.
    signal(SIGSEGV, SIG_DFL);
    // The default action is restored before the signal is unblocked. If the first raise was
    // blocked, its signal is still pending and is delivered by the unblocking; with the old action
    // in place it would go to the handler or be dropped. Only the calling thread's mask changes,
    // while the action set above applies to the whole process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGSEGV);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // Needed when the first signal was ignored or its handler returned: nothing is pending then,
    // so unblocking alone does not end the process.
    raise(SIGSEGV);
    // A last resort with the same status 254 that the fault handler uses. _exit skips atexit
    // handlers and the flushing of stdio buffers, which should not run in a process whose state
    // has just failed a check.
    _exit(254);
}
