// Driver "smif": forensic and virtual-disk images read through image libraries loaded at run
// time (libvmdk, libvhdi, libewf, libsmraw, libqcow), and E01 images created through libewf.
// The libraries are found by file name and used only through functions looked up by name;
// every call ends with an error-object pointer and returns 1 on success (reads and writes a
// byte count, negative on failure; close 0).
#define LOG_TAG "block2"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <strings.h>

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "libpal/hash/pal_digest.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "liblog/log2.h"

namespace {

// Size of the path buffers in probe and open and of base in each handle. ewf_segments copies the
// directory into a buffer of the same size, so a base that fits the handle fits there too.
constexpr uint64_t k_path_size = 8192;
// Holds the patterns of all modules in g_modules, already separated by "|" because bdrv_smif_probe
// hands it to the matcher as it stands. An extension added to a module must be added here too, or
// probe refuses the name before open looks for a module.
constexpr const char* k_all_patterns =
    "*.000|*.001|*.vmdk|*.vhd|*.vhdx|*.s01|*.e01|*.ex01|*.l01|*.lx01|*.qcow|*.qcow2|*.qcow3";

enum smif_id : uint32_t { SMIF_VMDK = 1, SMIF_VHDI = 2, SMIF_EWF = 3, SMIF_SMRAW = 4, SMIF_QCOW = 5 };

// Function slots of a module, in the order of the record.
enum smif_slot : int {
    // Each value is an index into smif_module::fn and S_COUNT is the size of that array, so a new
    // slot goes before S_COUNT. A slot that a module's export table does not list stays null for
    // that module.
    S_GET_VERSION,
    S_ERROR_SPRINT,
    S_ERROR_BACKTRACE_SPRINT,
    S_ERROR_FREE,
    S_INITIALIZE,
    S_FREE,
    S_GLOB,
    S_GLOB_FORMAT,
    S_GLOB_FREE,
    S_OPEN,
    S_OPEN_LIST,
    S_OPEN_EXTENT_DATA_FILES,
    S_CLOSE,
    S_SET_EXTENT_DATA_FILES_PATH,
    S_GET_BYTES_PER_SECTOR,
    S_GET_MEDIA_SIZE,
    S_READ,
    S_WRITE,
    S_WRITE_NEXT,
    S_SET_MEDIA_SIZE,
    S_WRITE_FINALIZE,
    S_GET_UTF8_HEADER_VALUE,
    S_SET_UTF8_HEADER_VALUE,
    S_GET_UTF8_HASH_VALUE,
    S_SET_UTF8_HASH_VALUE,
    S_SET_MAXIMUM_SEGMENT_SIZE,
    S_GET_OFFSET,
    S_SET_BYTES_PER_SECTOR,
    S_SET_COMPRESSION_METHOD,
    S_SET_COMPRESSION_VALUES,
    S_SET_FORMAT,
    S_COUNT
};

// The function types, after the libraries' published calling convention.
using lib_error = void*;
using fn_get_version = const char* (*)();
using fn_error_sprint = int (*)(lib_error err, char* text, size_t size);
using fn_error_free = void (*)(lib_error* err);
using fn_initialize = int (*)(void** handle, lib_error* err);
using fn_free = int (*)(void** handle, lib_error* err);
using fn_glob = int (*)(const char* name, size_t len, char*** names, int* count, lib_error* err);
using fn_glob_format = int (*)(const char* name, size_t len, uint8_t format, char*** names, int* count,
                               lib_error* err);
using fn_glob_free = int (*)(char** names, int count, lib_error* err);
using fn_open = int (*)(void* handle, const char* name, int access, lib_error* err);
using fn_open_list = int (*)(void* handle, char* const names[], int count, int access, lib_error* err);
using fn_handle = int (*)(void* handle, lib_error* err);
using fn_get_u32 = int (*)(void* handle, uint32_t* value, lib_error* err);
using fn_get_u64 = int (*)(void* handle, uint64_t* value, lib_error* err);
using fn_set_u32 = int (*)(void* handle, uint32_t value, lib_error* err);
using fn_set_u64 = int (*)(void* handle, uint64_t value, lib_error* err);
using fn_set_u16 = int (*)(void* handle, uint16_t value, lib_error* err);
using fn_set_u8 = int (*)(void* handle, uint8_t value, lib_error* err);
using fn_read = ssize_t (*)(void* handle, void* buf, size_t len, off_t offset, lib_error* err);
using fn_write = ssize_t (*)(void* handle, const void* buf, size_t len, off_t offset, lib_error* err);
using fn_write_next = ssize_t (*)(void* handle, const void* buf, size_t len, lib_error* err);
using fn_finalize = ssize_t (*)(void* handle, lib_error* err);
using fn_set_value = int (*)(void* handle, const uint8_t* id, size_t id_len, const uint8_t* value,
                             size_t value_len, lib_error* err);
using fn_set_compression = int (*)(void* handle, int8_t level, uint8_t flags, lib_error* err);

// Access flags of the open calls.
constexpr int k_access_read = 1;
constexpr int k_access_write = 2;
// Output format of a created image: EnCase 6 stores both the MD5 and the SHA-1 section.
constexpr uint8_t k_ewf_format_encase6 = 6;
constexpr uint8_t k_ewf_compress_empty_block = 1;
constexpr uint16_t k_ewf_compress_deflate = 1;

// One exported name of a slot; several names are tried in order (the first found wins).
struct smif_export {
    // Where the address goes in smif_module::fn. When a slot has only one name, the second entry
    // is null and the lookup loop skips it.
    smif_slot slot;
    const char* names[2];
};

// One image library. The descriptive fields are set in g_modules; lib and fn are filled once by
// libyal_smif_init under the state lock and only read afterwards, which is why library calls use
// them without taking the lock.
struct smif_module {
    uint32_t id;
    const char* name;
    const char* patterns;       // ";"-separated
    const char* prefix;         // of every exported name
    const char* const* files;   // candidate library names, unversioned first
    const smif_export* exports;
    uint64_t export_count;
    // Stays null when no candidate file could be loaded; such a module is not put in the search
    // table.
    void* lib;
    // Null means the function is not there. Callers test a slot before the call: with smif_has
    // where the operation cannot do without it, directly where the step is optional.
    void* fn[S_COUNT];
};

// The closing nullptr is what ends the candidate loop in libyal_smif_init, as no count is stored;
// a replacement list needs it as well.
constexpr const char* k_vmdk_files[] = {"libvmdk.so", "libvmdk.so.1", nullptr};
constexpr const char* k_vhdi_files[] = {"libvhdi.so", "libvhdi.so.1", nullptr};
constexpr const char* k_ewf_files[] = {"libewf.so", "libewf.so.2", nullptr};
constexpr const char* k_smraw_files[] = {"libsmraw.so", "libsmraw.so.1", nullptr};
constexpr const char* k_qcow_files[] = {"libqcow.so", "libqcow.so.1", nullptr};

// Looked up for each loaded library before its own exports. Only get_version is required; without
// the error functions lib_err returns empty texts and smif_fail falls back to its own message.
constexpr smif_export k_common[] = {
    {S_GET_VERSION, {"get_version", nullptr}},
    {S_ERROR_SPRINT, {"error_sprint", nullptr}},
    {S_ERROR_BACKTRACE_SPRINT, {"error_backtrace_sprint", nullptr}},
    {S_ERROR_FREE, {"error_free", nullptr}},
};

// There is no sector-size entry, and smif_open_read does not ask this module for one: the device
// keeps the sector size it had.
constexpr smif_export k_vmdk_exports[] = {
    {S_INITIALIZE, {"handle_initialize", nullptr}},
    {S_FREE, {"handle_free", nullptr}},
    {S_OPEN, {"handle_open", nullptr}},
    {S_OPEN_EXTENT_DATA_FILES, {"handle_open_extent_data_files", nullptr}},
    {S_SET_EXTENT_DATA_FILES_PATH, {"handle_set_extent_data_files_path", nullptr}},
    {S_CLOSE, {"handle_close", nullptr}},
    {S_GET_MEDIA_SIZE, {"handle_get_media_size", nullptr}},
    {S_READ, {"handle_read_buffer_at_offset", nullptr}},
};

// libvhdi and libqcow share the "file_" names (libqcow has no sector-size call).
constexpr smif_export k_file_exports[] = {
    {S_INITIALIZE, {"file_initialize", nullptr}},
    {S_FREE, {"file_free", nullptr}},
    {S_OPEN, {"file_open", nullptr}},
    {S_CLOSE, {"file_close", nullptr}},
    {S_GET_BYTES_PER_SECTOR, {"file_get_bytes_per_sector", nullptr}},
    {S_GET_MEDIA_SIZE, {"file_get_media_size", nullptr}},
    {S_READ, {"file_read_buffer_at_offset", nullptr}},
};

// Older libewf releases (Debian's 20140813) name the positional calls read_random and
// write_random and have no compression-method call.
constexpr smif_export k_ewf_exports[] = {
    {S_INITIALIZE, {"handle_initialize", nullptr}},
    {S_FREE, {"handle_free", nullptr}},
    {S_OPEN_LIST, {"handle_open", nullptr}},
    {S_GLOB_FORMAT, {"glob", nullptr}},
    {S_GLOB_FREE, {"glob_free", nullptr}},
    {S_CLOSE, {"handle_close", nullptr}},
    {S_GET_BYTES_PER_SECTOR, {"handle_get_bytes_per_sector", nullptr}},
    {S_GET_MEDIA_SIZE, {"handle_get_media_size", nullptr}},
    {S_READ, {"handle_read_buffer_at_offset", "handle_read_random"}},
    {S_WRITE, {"handle_write_buffer_at_offset", "handle_write_random"}},
    {S_WRITE_NEXT, {"handle_write_buffer", nullptr}},
    {S_SET_MEDIA_SIZE, {"handle_set_media_size", nullptr}},
    {S_GET_UTF8_HEADER_VALUE, {"handle_get_utf8_header_value", nullptr}},
    {S_SET_UTF8_HEADER_VALUE, {"handle_set_utf8_header_value", nullptr}},
    {S_GET_UTF8_HASH_VALUE, {"handle_get_utf8_hash_value", nullptr}},
    {S_SET_UTF8_HASH_VALUE, {"handle_set_utf8_hash_value", nullptr}},
    {S_WRITE_FINALIZE, {"handle_write_finalize", nullptr}},
    {S_SET_MAXIMUM_SEGMENT_SIZE, {"handle_set_maximum_segment_size", nullptr}},
    {S_SET_BYTES_PER_SECTOR, {"handle_set_bytes_per_sector", nullptr}},
    {S_GET_OFFSET, {"handle_get_offset", nullptr}},
    {S_SET_COMPRESSION_METHOD, {"handle_set_compression_method", nullptr}},
    {S_SET_COMPRESSION_VALUES, {"handle_set_compression_values", nullptr}},
    {S_SET_FORMAT, {"handle_set_format", nullptr}},
};

// Without a sector-size entry the slot stays null, so smif_open_read leaves dev->sector_size
// alone. Opening goes through the file list that glob returns, as it does for ewf.
constexpr smif_export k_smraw_exports[] = {
    {S_INITIALIZE, {"handle_initialize", nullptr}},
    {S_FREE, {"handle_free", nullptr}},
    {S_OPEN_LIST, {"handle_open", nullptr}},
    {S_GLOB, {"glob", nullptr}},
    {S_GLOB_FREE, {"glob_free", nullptr}},
    {S_CLOSE, {"handle_close", nullptr}},
    {S_GET_MEDIA_SIZE, {"handle_get_media_size", nullptr}},
    {S_READ, {"handle_read_buffer_at_offset", nullptr}},
};

// Expands to two initialisers, the array and its element count, which fill exports and
// export_count together. The argument must be a real array; with a pointer the division would give
// a wrong count.
#define SMIF_EXPORTS(a) a, sizeof(a) / sizeof((a)[0])

// Load order: vmdk, vhdi, ewf, smraw, qcow.
smif_module g_modules[] = {
    {SMIF_VMDK, "vmdk", "*.vmdk", "libvmdk_", k_vmdk_files, SMIF_EXPORTS(k_vmdk_exports), nullptr, {}},
    {SMIF_VHDI, "vhdi", "*.vhd;*.vhdx", "libvhdi_", k_vhdi_files, SMIF_EXPORTS(k_file_exports), nullptr, {}},
    {SMIF_EWF, "ewf", "*.s01;*.e01;*.ex01;*.l01;*.lx01", "libewf_", k_ewf_files, SMIF_EXPORTS(k_ewf_exports),
     nullptr, {}},
    {SMIF_SMRAW, "smraw", "*.000;*.001", "libsmraw_", k_smraw_files, SMIF_EXPORTS(k_smraw_exports), nullptr, {}},
    {SMIF_QCOW, "qcow", "*.qcow;*.qcow2;*.qcow3", "libqcow_", k_qcow_files, SMIF_EXPORTS(k_file_exports), nullptr,
     {}},
};

#undef SMIF_EXPORTS

// Must be at least the number of entries in g_modules, now five: libyal_add_module drops a module
// without notice when the table is full.
constexpr int k_table_slots = 8;

// Result of the one-time loading, shared by all opens. The lock covers both the loading and the
// search of the table, so a search cannot see a half-filled one.
struct smif_state {
    std::mutex lock;
    bool done = false;
    int32_t result = 0;
    // Loaded modules in load order, with nulls after the last. The pointers lead into g_modules
    // and own nothing.
    smif_module* table[k_table_slots] = {};
};

// The local static is built on the first call, and the language makes that safe between threads,
// so there is no dependence on the order in which other files' statics are set up.
smif_state& state() {
    static smif_state s;
    return s;
}

// Gives slot s as a function of type F. Neither a null slot nor a mismatched type is noticed here:
// the caller must have tested the slot, and F must agree with the library's real signature.
template <class F>
F slot_fn(const smif_module* m, smif_slot s) {
    return bd_fn_cast<F>(m->fn[s]);
}

// Joins the module's prefix and the short name: "libvmdk_" and "handle_open" give
// "libvmdk_handle_open". A name that cannot be formatted counts as not found.
void* lookup(smif_module* m, const char* name) {
    char full[128];
    if (str_sprintf_s(full, sizeof(full), "%s%s", m->prefix, name) < 0) return nullptr;
    return os_dlsym(m->lib, full);
}

void libyal_add_module(smif_state& s, smif_module* m) {
    for (auto& slot : s.table) {
        if (slot == nullptr) {
            slot = m;
            return;
        }
    }
}

// Loads every library once; -1 when a library without get_version stopped the loading.
int32_t libyal_smif_init() {
    smif_state& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.done) return s.result;
    // Set before the loop, so loading is attempted once whatever its outcome; later calls get the
    // stored result without touching the libraries again.
    s.done = true;
    for (smif_module& m : g_modules) {
        // Stops at the first file that loads: libvmdk.so.1 is tried only when libvmdk.so did not
        // load.
        for (const char* const* f = m.files; *f != nullptr && m.lib == nullptr; ++f) m.lib = os_dlopen2(*f);
        if (m.lib == nullptr) {
            log_dbg("os_dlopen2 lib%s error: %s\n", m.name, os_dlopen2_error());
            // An absent library is not an error, as the others can still serve their formats.
            // Names that belong to it fail later, in bdrv_smif_open, because no module is found
            // for them.
            continue;
        }
        std::memset(m.fn, 0, sizeof(m.fn));
        for (const smif_export& e : k_common) m.fn[e.slot] = lookup(&m, e.names[0]);
        for (uint64_t i = 0; i < m.export_count; ++i) {
            const smif_export& e = m.exports[i];
            for (const char* n : e.names) {
                // The second name is tried only while the slot is still empty, so
                // handle_read_random is used just where handle_read_buffer_at_offset is absent.
                if (n != nullptr && m.fn[e.slot] == nullptr) m.fn[e.slot] = lookup(&m, n);
            }
        }
        if (m.fn[S_GET_VERSION] == nullptr) {
            log_err("lib%s error: Is not a valid module\n ", m.name);
            // Kept for later calls: from now on bdrv_smif_open refuses each name, including those
            // whose module was already added to the table.
            s.result = -1;
            return -1;
        }
        const char* ver = slot_fn<fn_get_version>(&m, S_GET_VERSION)();
        log_verb("lib%s ver=%s\n", m.name, ver != nullptr ? ver : "");
        libyal_add_module(s, &m);
    }
    return 0;
}

// Chooses the module by the path's extension, among the loaded ones only; null when none fits. The
// pointer stays valid after the lock is released because it leads into g_modules.
smif_module* libyal_find_module(const char* path) {
    smif_state& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Runs from the last slot to the first, so a module loaded later would win. No pattern stands
    // in two modules' lists today, so the order decides nothing yet.
    for (int i = k_table_slots - 1; i >= 0; --i) {
        smif_module* m = s.table[i];
        if (m == nullptr) continue;
        std::string list(m->patterns);
        // The matcher takes "|" between patterns while the records use ";": "*.vhd;*.vhdx" becomes
        // "*.vhd|*.vhdx". The work is done on a copy, as the record's text is constant.
        std::replace(list.begin(), list.end(), ';', '|');
        if (pl_glob_match_list_icase(path, list.c_str())) return m;
    }
    return nullptr;
}

// Drops the leading function name: "some_function: unable to open" gives "unable to open". A text
// without a colon comes back whole. The result points into text, so it is valid only as long as
// text is.
const char* libyal_error_text(const char* text) {
    const char* c = std::strchr(text, ':');
    if (c == nullptr) return text;
    ++c;
    while (*c == ' ') ++c;
    return c;
}

// The error object of one library call: set to NULL before the call, freed afterwards.
class lib_err {
public:
    explicit lib_err(const smif_module* m) : m_(m) {}
    ~lib_err() { clear(); }
    lib_err(const lib_err&) = delete;
    lib_err& operator=(const lib_err&) = delete;
    // Frees the error of the previous call before handing out the address, so one object can serve
    // a series of calls. The other side of this is that text() and backtrace() must be read before
    // the next arg().
    lib_error* arg() {
        clear();
        return &e_;
    }
    void clear() {
        // The module's own error_free must be used, since the object was allocated inside that
        // library. The pointer is then reset, which makes a second clear(), such as the one in the
        // destructor, harmless.
        if (e_ != nullptr && m_->fn[S_ERROR_FREE] != nullptr) slot_fn<fn_error_free>(m_, S_ERROR_FREE)(&e_);
        e_ = nullptr;
    }
    // The library's message (after its first ":"), or "" without one.
    std::string text() const {
        if (e_ == nullptr || m_->fn[S_ERROR_SPRINT] == nullptr) return {};
        char buf[4096] = {0};
        if (slot_fn<fn_error_sprint>(m_, S_ERROR_SPRINT)(e_, buf, sizeof(buf)) < 0) return {};
        return libyal_error_text(buf);
    }
    std::string backtrace() const {
        if (e_ == nullptr || m_->fn[S_ERROR_BACKTRACE_SPRINT] == nullptr) return {};
        char buf[8192] = {0};
        if (slot_fn<fn_error_sprint>(m_, S_ERROR_BACKTRACE_SPRINT)(e_, buf, sizeof(buf)) < 0) return {};
        return buf;
    }

private:
    const smif_module* m_;
    lib_error e_ = nullptr;
};

// State of one open image. bdrv_smif_open allocates it zeroed, and the flags, counters and null
// lib_handle rely on that; smif_release is the one place that frees it.
struct smif_handle {
    // Null until the library's initialize succeeded; smif_release makes no library call while it
    // is null.
    void* lib_handle;
    smif_module* m;
    int32_t oflag;
    // Kept because close receives only the handle and still has to report errors on the device.
    bd_dev* dev;          // the device, which outlives the handle
    uint8_t lib_open;     // the library's open succeeded
    uint8_t writing;      // an E01 image being created
    uint8_t failed;       // a write failed: the image is incomplete
    int64_t announced;    // size announced at open (query fsize), 0 when none
    // Also the number of bytes accepted so far: it starts at 0 and grows only after a complete
    // write, so smif_finish can compare it with announced.
    int64_t next;         // the offset the next write must have
    char base[k_path_size];  // created image: the path without its extension
    pl_md5_ctx md5;
    pl_sha1_ctx sha1;
};

// A library call failed: the message at level dbg, the backtrace at level err, the library's
// text as the device's error.
void smif_fail(smif_handle* h, const lib_err& err, const char* what) {
    log_dbg("%s", what);
    // Both texts are taken from err, so a caller must come here before it makes another library
    // call with the same object.
    const std::string bt = err.backtrace();
    if (!bt.empty()) {
        log_err("--------------------------------------------\n");
        log_err("%s\n", bt.c_str());
        log_err("--------------------------------------------\n");
    }
    const std::string t = err.text();
    if (!t.empty())
        ERRP_SET(&h->dev->errp, -1, "%s", t.c_str());
    else
        ERRP_SET(&h->dev->errp, -1, "%s", what);
}

// A slot the loaded library lacks: that call is not supported.
bool smif_has(smif_handle* h, smif_slot s, const char* name) {
    // Meant for functions the operation cannot do without, as a missing one sets the device's
    // error. Optional functions are tested directly on fn and leave no error behind.
    if (h->m->fn[s] != nullptr) return true;
    ERRP_SET(&h->dev->errp, -37, "lib%s has no %s%s", h->m->name, h->m->prefix, name);
    return false;
}

// The segment extensions the library gives an EnCase image: E01..E99, then EAA..ZZZ.
bool ewf_segment_ext(const char* ext) {
    // Only upper-case letters pass, so "e01" is no segment extension here. The first letter may be
    // E to Z in both forms below.
    if (std::strlen(ext) != 3 || ext[0] < 'E' || ext[0] > 'Z') return false;
    // Two digits count unless both are 0: "E01" and "E99" pass, "E00" does not. A mix such as
    // "E1A" fails this test and the letter test after it.
    if (ext[1] >= '0' && ext[1] <= '9' && ext[2] >= '0' && ext[2] <= '9') return !(ext[1] == '0' && ext[2] == '0');
    return ext[1] >= 'A' && ext[1] <= 'Z' && ext[2] >= 'A' && ext[2] <= 'Z';
}

// The segment files of the set the library writes for base (every name base + "." + a segment
// extension, whatever its number); remove: deletes them. The count found, or -1 when the
// directory cannot be read or a file cannot be removed.
int32_t ewf_segments(const char* base, bool remove) {
    char dir[k_path_size];
    str_safecopy(dir, sizeof(dir), base);
    path_get_dir(dir);
    const std::string name = path_get_name(base);
    // A base without a directory part is looked up in the current directory.
    os_dir* d = os_opendir(dir[0] != '\0' ? dir : ".");
    if (d == nullptr) return -1;
    // Names are gathered first and deleted after the directory is closed, so the deletion cannot
    // disturb the listing.
    std::vector<std::string> hits;
    for (os_dir_item* it = os_readdir(d); it != nullptr; it = os_readdir(d)) {
        const char* n = it->name;
        // The dot right after the name keeps other sets apart: for base "disk", "disk.E01" and
        // "disk.EAA" match while "disk2.E01" and "disk.txt" do not. The join below adds no
        // separator, so it relies on dir ending with its own.
        if (std::strncmp(n, name.c_str(), name.size()) == 0 && n[name.size()] == '.' &&
            ewf_segment_ext(n + name.size() + 1))
            hits.emplace_back(std::string(dir) + n);
    }
    os_closedir(d);
    if (remove) {
        for (const std::string& f : hits) {
            // A file that has vanished in the meantime counts as removed. Any other failure stops
            // at once, leaving the remaining segments in place and errno for the caller's message.
            if (os_remove(f.c_str()) != 0 && errno != ENOENT) return -1;
        }
    }
    return static_cast<int32_t>(hits.size());
}

// A query value that must parse whole as a decimal integer; def when absent or empty. false
// with the device's error for anything else.
bool query_int(bd_dev* dev, const char* name, const char* key, int64_t def, int64_t* out) {
    // A missing key and an empty value both read as "", which selects def.
    char v[256];
    url_get_query(name, key, "", v, sizeof(v));
    *out = def;
    if (v[0] == '\0') return true;
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // value would make a good number look bad.
    errno = 0;
    const long long x = std::strtoll(v, &end, 10);
    // Refuses overflow, text without digits and trailing characters: "12" passes, "12k" and "abc"
    // do not.
    if (errno != 0 || end == v || *end != '\0') {
        ERRP_SET(&dev->errp, -1, "url param %s=%s invalid", key, v);
        return false;
    }
    *out = x;
    return true;
}

// Takes down a handle in whatever state open or close left it. It neither stores digests nor
// finalises an image, so a successful creation must go through smif_finish first.
void smif_release(smif_handle* h) {
    if (h->lib_handle != nullptr) {
        lib_err err(h->m);
        // Closes only what was really opened and not yet closed: bdrv_smif_close clears lib_open
        // after its own close, so this call then does not happen twice.
        if (h->m->fn[S_CLOSE] != nullptr && h->lib_open) slot_fn<fn_handle>(h->m, S_CLOSE)(h->lib_handle, err.arg());
        if (h->m->fn[S_FREE] != nullptr) slot_fn<fn_free>(h->m, S_FREE)(&h->lib_handle, err.arg());
    }
    // Wipes the path, the digest states and the pointers. Whatever a caller still needs from h,
    // such as base, must be copied before the release.
    explicit_bzero(h, sizeof(*h));
    os_free(h);
}

// Header values of the query and the names the image stores them under.
constexpr struct {
    const char* key;
    const char* id;
} k_header_values[] = {
    {"case_number", "case_number"},       {"evidence_number", "evidence_number"},
    {"description", "description"},       {"examiner", "examiner_name"},
    {"ewf_notes", "notes"},               {"acquiry_os_ver", "acquiry_operating_system"},
    {"acquiry_soft_ver", "acquiry_software_version"},
};

// Checks of an E01 creation that run before any file is touched: the name, the compression
// level, the sector size and the announced size.
bool ewf_create_checks(smif_handle* h, const char* name, const char* path, int64_t* level) {
    bd_dev* dev = h->dev;
    const size_t n = std::strlen(path);
    // The module also matches names such as .s01 and .ex01, which can be read but not created;
    // here only .e01 in either case is accepted.
    if (n < 4 || strcasecmp(path + n - 4, ".e01") != 0) {
        ERRP_SET(&dev->errp, -1, "Only supports creating and writing files");
        return false;
    }
    // An absent pack_level gives 0. The range 0 to 2 enforced next also makes the later cast to
    // int8_t lossless.
    if (!query_int(dev, name, "pack_level", 0, level)) return false;
    if (*level < 0 || *level > 2) {
        // Read again as text so that the message shows the value as it was typed.
        char v[256];
        url_get_query(name, "pack_level", "", v, sizeof(v));
        ERRP_SET(&dev->errp, -1, "url param %s=%s invalid", "pack_level", v);
        return false;
    }
    int64_t sector = 0;
    if (!query_int(dev, name, "sector_size", 0, &sector)) return false;
    if (sector != 0 && !bd_sector_size_valid(sector)) {
        ERRP_SET(&dev->errp, -1, "url param %s=%lld invalid", "sector_size", static_cast<long long>(sector));
        return false;
    }
    // Must be set before the fsize test, which divides by it. An absent or zero sector_size
    // selects 512.
    dev->sector_size = sector != 0 ? static_cast<int32_t>(sector) : 512;
    if (!query_int(dev, name, "fsize", 0, &h->announced)) return false;
    // With 512-byte sectors, fsize=1024 passes (remainder 0) and fsize=1000 is refused (remainder
    // 488). Zero passes and means that no size was announced.
    if (h->announced < 0 || h->announced % dev->sector_size != 0) {
        ERRP_SET(&dev->errp, -1, "fsize=%lld is not a whole number of %d-byte sectors: E01 images hold whole sectors",
                 static_cast<long long>(h->announced), dev->sector_size);
        return false;
    }
    return true;
}

// Creates the E01 image: the set of that base is replaced (truncate) or must not exist, then
// the library opens it for writing and the image is set up. On any failure after the library
// opened, what it created is removed.
bool ewf_create(smif_handle* h, const char* name, const char* path) {
    bd_dev* dev = h->dev;
    smif_module* m = h->m;
    int64_t level = 0;
    if (!ewf_create_checks(h, name, path, &level)) return false;
    // Required functions are checked before old segments are deleted, so a library unable to
    // create images costs no existing one. bdrv_smif_write also counts on S_WRITE being present
    // when there is no sequential call.
    if (!smif_has(h, S_OPEN_LIST, "handle_open") || !smif_has(h, S_WRITE, "handle_write_buffer_at_offset") ||
        !smif_has(h, S_WRITE_FINALIZE, "handle_write_finalize") ||
        !smif_has(h, S_SET_BYTES_PER_SECTOR, "handle_set_bytes_per_sector"))
        return false;
    str_safecopy(h->base, sizeof(h->base), path);
    // The library is given the name without extension and adds its own: "/d/disk.e01" becomes
    // "/d/disk".
    path_strip_ext(h->base);
    // Counts every segment of the set, not just the first, as a leftover from a longer old image
    // would otherwise sit beside the new one.
    const int32_t existing = ewf_segments(h->base, false);
    if (existing < 0) {
        ERRP_SET(&dev->errp, os_verr_get(errno), "image [%s.E01]: the directory cannot be read", h->base);
        return false;
    }
    if (existing > 0) {
        // Existing images survive unless the caller asked for truncation.
        if ((h->oflag & BD_O_TRUNC) == 0) {
            ERRP_SET(&dev->errp, -1, "image [%s.E01] exists and is not replaced without truncation", h->base);
            return false;
        }
        // Old segments go before the library opens the name, so the new set starts in a directory
        // free of them.
        if (ewf_segments(h->base, true) < 0) {
            ERRP_SET(&dev->errp, os_verr_get(errno), "image [%s.E01]: an old segment cannot be removed", h->base);
            return false;
        }
    }
    lib_err err(m);
    char* names[1] = {h->base};
    // Write access for any write open (write-only included): the library creates the set.
    if (slot_fn<fn_open_list>(m, S_OPEN_LIST)(h->lib_handle, names, 1, k_access_write, err.arg()) != 1) {
        smif_fail(h, err, "handle_glob_open failed\n");
        // Removes here because writing is not set yet, so the cleanup in bdrv_smif_open would not
        // run for this failure.
        ewf_segments(h->base, true);
        return false;
    }
    // From here smif_release closes the library's handle, and writing tells bdrv_smif_open to
    // delete the files if a later step fails.
    h->lib_open = 1;
    h->writing = 1;
    pl_md5_init(&h->md5);
    pl_sha1_init(&h->sha1);
    // Holds the first failed step. Each later step runs only while it is null, because another
    // call through err.arg() would free the error that smif_fail has yet to report.
    const char* what = nullptr;
    if (m->fn[S_SET_FORMAT] != nullptr &&
        slot_fn<fn_set_u8>(m, S_SET_FORMAT)(h->lib_handle, k_ewf_format_encase6, err.arg()) != 1)
        what = "set_format failed\n";
    if (what == nullptr && slot_fn<fn_set_u32>(m, S_SET_BYTES_PER_SECTOR)(
                               h->lib_handle, static_cast<uint32_t>(dev->sector_size), err.arg()) != 1)
        what = "set_bytes_per_sector failed\n";
    // 0: no segment limit, the image is one file.
    if (what == nullptr && m->fn[S_SET_MAXIMUM_SEGMENT_SIZE] != nullptr &&
        slot_fn<fn_set_u64>(m, S_SET_MAXIMUM_SEGMENT_SIZE)(h->lib_handle, 0, err.arg()) != 1)
        what = "ewf_set_maximum_segment_size failed\n";
    if (what == nullptr && m->fn[S_SET_COMPRESSION_METHOD] != nullptr &&
        slot_fn<fn_set_u16>(m, S_SET_COMPRESSION_METHOD)(h->lib_handle, k_ewf_compress_deflate, err.arg()) != 1)
        what = "ewf_set_compression_method failed\n";
    // The size is passed on only when the query announced one; otherwise the library is told
    // nothing and the image is as long as what gets written.
    if (what == nullptr && h->announced > 0 && m->fn[S_SET_MEDIA_SIZE] != nullptr &&
        slot_fn<fn_set_u64>(m, S_SET_MEDIA_SIZE)(h->lib_handle, static_cast<uint64_t>(h->announced), err.arg()) != 1)
        what = "set_media_size failed\n";
    if (what == nullptr && m->fn[S_SET_COMPRESSION_VALUES] != nullptr &&
        slot_fn<fn_set_compression>(m, S_SET_COMPRESSION_VALUES)(h->lib_handle, static_cast<int8_t>(level),
                                                                 k_ewf_compress_empty_block, err.arg()) != 1)
        what = "ewf_set_compression_values failed\n";
    if (what != nullptr) {
        smif_fail(h, err, what);
        // The files are left for bdrv_smif_open to delete: the library must close its handle
        // first, since that may still write them.
        return false;
    }
    if (m->fn[S_SET_UTF8_HEADER_VALUE] != nullptr) {
        // These values are descriptive, so results are ignored: one that the library refuses does
        // not stop the creation, and its error is freed by the next arg().
        for (const auto& hv : k_header_values) {
            char v[1024];
            url_get_query(name, hv.key, "", v, sizeof(v));
            if (v[0] == '\0') continue;
            slot_fn<fn_set_value>(m, S_SET_UTF8_HEADER_VALUE)(h->lib_handle, reinterpret_cast<const uint8_t*>(hv.id),
                                                           std::strlen(hv.id), reinterpret_cast<const uint8_t*>(v),
                                                           std::strlen(v), err.arg());
        }
    }
    log_dbg("fsize=%lld ###\n", static_cast<long long>(h->announced));
    return true;
}

// Opens the image for reading.
bool smif_open_read(smif_handle* h, const char* path) {
    bd_dev* dev = h->dev;
    smif_module* m = h->m;
    lib_err err(m);
    if (m->id == SMIF_EWF || m->id == SMIF_SMRAW) {
        const bool ewf = m->id == SMIF_EWF;
        // The two glob functions differ in signature, ewf's taking an extra format argument, so
        // they have separate slots and are called through separate types.
        const smif_slot gs = ewf ? S_GLOB_FORMAT : S_GLOB;
        if (!smif_has(h, gs, "glob") || !smif_has(h, S_GLOB_FREE, "glob_free") ||
            !smif_has(h, S_OPEN_LIST, "handle_open"))
            return false;
        // Allocated by the library in the glob call, so it must go back through the library's
        // glob_free and not through os_free.
        char** names = nullptr;
        int count = 0;
        const int g = ewf ? slot_fn<fn_glob_format>(m, gs)(path, std::strlen(path), 0, &names, &count, err.arg())
                          : slot_fn<fn_glob>(m, gs)(path, std::strlen(path), &names, &count, err.arg());
        if (g != 1) {
            smif_fail(h, err, ewf ? "ewf_glob failed\n" : "smraw_glob failed\n");
            return false;
        }
        const int r = slot_fn<fn_open_list>(m, S_OPEN_LIST)(h->lib_handle, names, count, k_access_read, err.arg());
        // The error is reported before the list is freed, while err still holds the open's
        // failure; the return waits until after the free so that the list does not leak.
        if (r != 1) smif_fail(h, err, "handle_glob_open failed\n");
        lib_err ferr(m);
        slot_fn<fn_glob_free>(m, S_GLOB_FREE)(names, count, ferr.arg());
        if (r != 1) return false;
    } else {
        if (!smif_has(h, S_OPEN, "open")) return false;
        if (slot_fn<fn_open>(m, S_OPEN)(h->lib_handle, path, k_access_read, err.arg()) != 1) {
            smif_fail(h, err, "handle_open failed\n");
            return false;
        }
    }
    // Set before the remaining steps, so that a failure in one of them makes smif_release close
    // the image.
    h->lib_open = 1;
    uint64_t size = 0;
    if (!smif_has(h, S_GET_MEDIA_SIZE, "get_media_size")) return false;
    if (slot_fn<fn_get_u64>(m, S_GET_MEDIA_SIZE)(h->lib_handle, &size, err.arg()) != 1) {
        smif_fail(h, err, "get_msize failed\n");
        return false;
    }
    // Device sizes are signed, and a larger value would turn negative in the cast below.
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        ERRP_SET(&dev->errp, -1, "media size %llu is too large", static_cast<unsigned long long>(size));
        return false;
    }
    dev->fsize = static_cast<int64_t>(size);
    // The data of a VMDK image may lie in extent files apart from the one just opened; the library
    // needs this second call before it can read from them.
    if (m->id == SMIF_VMDK) {
        if (!smif_has(h, S_OPEN_EXTENT_DATA_FILES, "handle_open_extent_data_files")) return false;
        if (slot_fn<fn_handle>(m, S_OPEN_EXTENT_DATA_FILES)(h->lib_handle, err.arg()) != 1) {
            smif_fail(h, err, "handle_openex failed\n");
            return false;
        }
    } else if (m->fn[S_GET_BYTES_PER_SECTOR] != nullptr) {
        // Reached only when the slot was found, so libraries without the call keep the device's
        // sector size. A call that exists but fails does refuse the image.
        uint32_t bps = 0;
        if (slot_fn<fn_get_u32>(m, S_GET_BYTES_PER_SECTOR)(h->lib_handle, &bps, err.arg()) != 1) {
            smif_fail(h, err, "get_sector_size failed\n");
            return false;
        }
        dev->sector_size = static_cast<int32_t>(bps);
    }
    return true;
}

// Decides by the file's extension alone and does not look at the libraries. A matching name is
// therefore claimed even when its library is absent, and open then reports the failure.
int bdrv_smif_probe(const char* path, int32_t oflag, void* user_data) {
    (void)oflag;
    (void)user_data;
    if (url_get_type(path) != URL_TYPE_FILE) return -1;
    char p[k_path_size];
    if (url_get_path(path, p, sizeof(p)) != 0) return -1;
    return pl_glob_match_list_icase(p, k_all_patterns) ? 0 : -1;
}

// Goes from the library loading through module choice, access checks and the library's handle to
// ewf_create or smif_open_read. After the handle is allocated, each failure passes through
// smif_release, which copes with a partly set up one.
void* bdrv_smif_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;
    const int32_t oflag = args->oflag;
    // Normally finds the loading already done by bd_smif_drv_init and just gets its stored result.
    if (libyal_smif_init() != 0) {
        ERRP_SET(&dev->errp, -1, "libyal init failed\n");
        return nullptr;
    }
    char path[k_path_size];
    if (url_get_path(name, path, sizeof(path)) != 0) {
        ERRP_SET(&dev->errp, -2, "image path missing or too long");
        return nullptr;
    }
    path_normalize(path);
    smif_module* m = libyal_find_module(path);
    if (m == nullptr) {
        ERRP_SET(&dev->errp, -1, "libyal drv init failed\n");
        return nullptr;
    }
    // Write-only and read-write count alike. Past the checks below it is true only for an ewf
    // image that is to be created.
    const bool write = (oflag & (BD_O_WRONLY | BD_O_RDWR)) != 0;
    if (m->id == SMIF_EWF) {
        if ((oflag & BD_O_APPEND) != 0) {
            ERRP_SET(&dev->errp, -1, "This format does not support resume");
            return nullptr;
        }
        // An existing image cannot be changed in place, so write access without create is refused
        // rather than turned into a replacement.
        if (write && (oflag & BD_O_CREATE) == 0) {
            ERRP_SET(&dev->errp, -1, "Only supports creating and writing files");
            return nullptr;
        }
    } else if ((oflag & 7) != BD_O_RDONLY) {
        ERRP_SET(&dev->errp, -1, "Only read-only operations are supported");
        return nullptr;
    }
    auto* h = static_cast<smif_handle*>(os_malloc0(sizeof(smif_handle)));
    if (h == nullptr) {
        ERRP_SET0(&dev->errp, -8);
        return nullptr;
    }
    h->m = m;
    h->oflag = oflag;
    h->dev = dev;
    // These three are checked before the library's handle exists, so smif_release then only frees
    // memory. Later code calls close without testing it again.
    if (!smif_has(h, S_INITIALIZE, "initialize") || !smif_has(h, S_CLOSE, "close") || !smif_has(h, S_FREE, "free")) {
        smif_release(h);
        return nullptr;
    }
    {
        lib_err err(m);
        if (slot_fn<fn_initialize>(m, S_INITIALIZE)(&h->lib_handle, err.arg()) != 1) {
            // Whatever a failed initialize left there must not reach the library's free function
            // in smif_release.
            h->lib_handle = nullptr;
            smif_fail(h, err, "handle_init failed\n");
            smif_release(h);
            return nullptr;
        }
    }
    const bool ok = write ? ewf_create(h, name, path) : smif_open_read(h, path);
    if (!ok) {
        // Both values are saved because smif_release wipes and frees h, while the files can be
        // deleted only after it has closed them.
        const bool created = h->writing != 0;
        char base[k_path_size];
        str_safecopy(base, sizeof(base), h->base);
        smif_release(h);
        // The library wrote its files only at close: whatever it left is not an image.
        if (created) ewf_segments(base, true);
        return nullptr;
    }
    dev->self_pos = 0;
    // A new image starts empty: dev->fsize shows the bytes written so far, not the announced size,
    // and bdrv_smif_write raises it.
    if (write) dev->fsize = 0;
    return h;
}

// Stores the digests of a complete image, finishes it and closes the library's handle; 0, or
// -1 with the device's error (the image is then incomplete or without its digests).
int smif_finish(smif_handle* h) {
    smif_module* m = h->m;
    bd_dev* dev = h->dev;
    int rc = 0;
    lib_err err(m);
    // 1536 bytes at 512 per sector are whole; 1300 leave a remainder of 276 and make the close
    // fail.
    const bool whole = h->next % dev->sector_size == 0;
    // Without an announced size any length counts as complete, provided no write failed. With
    // announced=1048576 and next=524288 the image is incomplete.
    const bool complete = !h->failed && (h->announced == 0 || h->next == h->announced);
    uint8_t md5[16], sha1[20];
    pl_md5_final(&h->md5, md5);
    pl_sha1_final(&h->sha1, sha1);
    if (!whole) {
        ERRP_SET(&dev->errp, -1, "%lld bytes written: the last sector is not whole, the image is incomplete",
                 static_cast<long long>(h->next));
        // The finalising call below still runs, so the library can finish its files; only the
        // result tells the caller of the failure.
        rc = -1;
    } else if (complete && m->fn[S_SET_UTF8_HASH_VALUE] != nullptr) {
        // Two hex digits per byte plus the end mark: 32 + 1 and 40 + 1. Each snprintf writes two
        // digits and a zero that the next one overwrites; the lengths passed on, 32 and 40, leave
        // the last zero out.
        char md5_text[33], sha1_text[41];
        for (int i = 0; i < 16; ++i) std::snprintf(md5_text + 2 * i, 3, "%02x", md5[i]);
        for (int i = 0; i < 20; ++i) std::snprintf(sha1_text + 2 * i, 3, "%02x", sha1[i]);
        const auto set = slot_fn<fn_set_value>(m, S_SET_UTF8_HASH_VALUE);
        // SHA1 is not tried when MD5 failed, so err still holds the failure that is reported.
        if (set(h->lib_handle, reinterpret_cast<const uint8_t*>("MD5"), 3, reinterpret_cast<uint8_t*>(md5_text), 32,
                err.arg()) != 1 ||
            set(h->lib_handle, reinterpret_cast<const uint8_t*>("SHA1"), 4, reinterpret_cast<uint8_t*>(sha1_text), 40,
                err.arg()) != 1) {
            log_err("%s\n", err.backtrace().c_str());
            ERRP_SET(&dev->errp, -1, "storing the digests failed: %s", err.text().c_str());
            rc = -1;
        }
    } else if (!complete) {
        // Digests are left out of a partial image, where they would describe only the part that
        // arrived yet look like those of the whole source.
        log_err("image [%s.E01]: %lld of %lld bytes written, no digests stored\n", h->base,
                static_cast<long long>(h->next), static_cast<long long>(h->announced));
    }
    // Must come after the digests, which become part of what it writes, and before the close. It
    // returns a byte count, so only a negative result is a failure.
    if (slot_fn<fn_finalize>(m, S_WRITE_FINALIZE)(h->lib_handle, err.arg()) < 0) {
        log_err("%s\n", err.backtrace().c_str());
        ERRP_SET(&dev->errp, -1, "finishing the image failed: %s", err.text().c_str());
        rc = -1;
    }
    return rc;
}

// Frees the handle whatever the outcome, so it must not be used again after an error either. A
// failure in finishing or in closing gives -1, with the error set on the device.
int bdrv_smif_close(void* handle) {
    auto* h = static_cast<smif_handle*>(handle);
    chk_assert(h, -1);
    int rc = 0;
    if (h->writing) rc = smif_finish(h);
    {
        lib_err err(h->m);
        // Here 0 means success, unlike most of the library's calls, which return 1.
        if (slot_fn<fn_handle>(h->m, S_CLOSE)(h->lib_handle, err.arg()) != 0) {
            log_err("%s\n", err.backtrace().c_str());
            ERRP_SET(&h->dev->errp, -1, "close failed: %s", err.text().c_str());
            rc = -1;
        }
        // Cleared even after a failed close, so that smif_release only frees the library's handle
        // and does not close it again.
        h->lib_open = 0;
    }
    smif_release(h);
    return rc;
}

// Returns the bytes read, 0 at or past the end, or -1 with the device's error. The count may be
// below len near the end or when the library returns less.
int64_t bdrv_smif_read(bd_dev* dev, void* handle, int64_t offset, void* buf, uint64_t len) {
    auto* h = static_cast<smif_handle*>(handle);
    if (offset < 0) {
        ERRP_SET(&dev->errp, -2, "offset=%lld is invalid", static_cast<long long>(offset));
        return -1;
    }
    // Comes before the writing test, so during a creation a read at or past the written end gives
    // 0, and one within the written part is refused.
    if (offset >= dev->fsize) return 0;
    if (h->writing) {
        ERRP_SET0(&dev->errp, -37);
        return -1;
    }
    if (!smif_has(h, S_READ, "read_buffer_at_offset")) return -1;
    // Cuts the request at the end of the image: with fsize=1000, offset=900 and len=512 only 100
    // bytes are asked for. The difference is positive, as larger offsets have already returned.
    const uint64_t n = std::min<uint64_t>(len, static_cast<uint64_t>(dev->fsize - offset));
    lib_err err(h->m);
    const ssize_t r = slot_fn<fn_read>(h->m, S_READ)(h->lib_handle, buf, n, offset, err.arg());
    if (r < 0) {
        const std::string t = err.text();
        ERRP_SET(&dev->errp, -1, "%s", t.empty() ? "read failed" : t.c_str());
        return -1;
    }
    return r;
}

// Passes the data to the library and then adds the same bytes to both digests. All counters move
// only after a full write, so the digests, next and dev->fsize stay in step.
int64_t bdrv_smif_write(bd_dev* dev, void* handle, int64_t offset, const void* buf, uint64_t len) {
    auto* h = static_cast<smif_handle*>(handle);
    if (!h->writing) {
        ERRP_SET0(&dev->errp, -37);
        return -1;
    }
    // The library accepts only the next bytes of the image: anything else is refused before it
    // sees the write.
    if (offset != h->next) {
        ERRP_SET(&dev->errp, -2, "write at offset=%lld refused: an E01 image is written in order, next offset=%lld",
                 static_cast<long long>(offset), static_cast<long long>(h->next));
        return -1;
    }
    // Once a write failed it is unknown how much of it the library kept, so a retry at the same
    // offset could store bytes twice; the rest of the creation is refused.
    if (h->failed) {
        ERRP_SET(&dev->errp, -1, "an earlier write failed: the image is incomplete");
        return -1;
    }
    lib_err err(h->m);
    // Writes arrive in order, so the sequential call serves them where the library has one: its
    // positional call seeks, and a seek inside a chunk that is still being filled fails.
    const ssize_t r = h->m->fn[S_WRITE_NEXT] != nullptr
                          ? slot_fn<fn_write_next>(h->m, S_WRITE_NEXT)(h->lib_handle, buf, len, err.arg())
                          : slot_fn<fn_write>(h->m, S_WRITE)(h->lib_handle, buf, len, offset, err.arg());
    // A short write counts as a failure too: next could not say where to go on, and the digests
    // would no longer match the stored data.
    if (r < 0 || static_cast<uint64_t>(r) != len) {
        h->failed = 1;
        log_err("%s\n", err.backtrace().c_str());
        const std::string t = err.text();
        ERRP_SET(&dev->errp, -1, "%s", t.empty() ? "short write" : t.c_str());
        return -1;
    }
    const auto* p = static_cast<const uint8_t*>(buf);
    for (uint64_t done = 0; done < len;) {
        // The step is handed over as 32 bits, so long buffers go in pieces of at most 1 GiB: 2.5
        // GiB takes steps of 1, 1 and 0.5 GiB.
        const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(len - done, 1u << 30));
        pl_md5_update(&h->md5, p + done, step);
        pl_sha1_update(&h->sha1, p + done, step);
        done += step;
    }
    h->next += r;
    dev->fsize = h->next;
    return r;
}

int64_t bdrv_smif_ioctl(bd_dev* dev, void* handle, int32_t code, void* arg, int64_t arg_len) {
    auto* h = static_cast<smif_handle*>(handle);
    switch (code) {
    // Nothing to do at this point: digests and finalising wait for the close.
    case BLOCK_WRITE_DONE:
        return 0;
    case BLOCK_GET_PACK_ALGO:
        return bd_ioctl_u32(dev, arg, arg_len, 0);
    case BLOCK_GET_RAW_INFO: {
        // An image being created is reported as a file, one being read as a fixed disk; the name
        // is that of the module, such as "ewf", and not of the driver.
        os_file_info* info = bd_ioctl_raw_info(dev, arg, arg_len, h->writing ? BD_KIND_FILE : BD_KIND_FIXED, h->m->name);
        if (info == nullptr) return -1;
        // While writing, this is the number of bytes stored so far.
        info->size = dev->fsize;
        return 0;
    }
    case BLOCK_IS_STREAM:
        return bd_ioctl_u32(dev, arg, arg_len, 0);
    case BLOCK_IS_VOLATILE:
        // An image being created cannot be opened again at an offset: a retry would replace it.
        return bd_ioctl_u32(dev, arg, arg_len, h->writing ? 1 : 0);
    default:
        return bd_ioctl_unsupported(dev);
    }
}

bd_drv bdrv_smif = {
    .type = BD_DRV_SMIF,
    .user_data = nullptr,
    .name = "smif",
    .bdrv_probe = bdrv_smif_probe,
    .bdrv_open = bdrv_smif_open,
    .bdrv_close = bdrv_smif_close,
    .bdrv_read = bdrv_smif_read,
    .bdrv_readz = nullptr,
    .bdrv_write = bdrv_smif_write,
    .bdrv_writez = nullptr,
    .bdrv_size = bd_drv_fsize,
    .bdrv_ioctl = bdrv_smif_ioctl,
};

}  // namespace

bd_drv* bd_smif_drv_init() {
    // The result is ignored on purpose of registration: the driver is offered either way, and
    // bdrv_smif_open asks again and reports a failed loading to its caller.
    libyal_smif_init();
    return &bdrv_smif;
}

// Takes effect only before the first libyal_smif_init, which bd_smif_drv_init calls, as loading
// happens once. The list is kept by pointer, so it must end with nullptr and live until the
// loading is done. No lock is taken.
void bd_smif_set_candidates_for_test(uint32_t id, const char* const* names) {
    for (smif_module& m : g_modules) {
        if (m.id == id) m.files = names;
    }
}
