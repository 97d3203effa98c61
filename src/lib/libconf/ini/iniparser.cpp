// Loader of ini text into the dictionary, and the save format that writes it back with its
// comments and blank lines in place.
#define LOG_TAG "conf"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "libconf/ini/ini.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_file.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/str_buf.h"
#include "liblog/log2.h"

namespace {

// Room of one line, its newline and the terminating NUL: 1022 characters before a newline, or
// 1023 on a last line without one.
constexpr size_t k_line_size = 1024;

bool is_blank(char c) { return str_is_space(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The value of a key line after its "=" (leading blanks already skipped), in the order the
// formats are tried: a quoted value (taken as it stands; the closing quote may be missing),
// then a bare value up to ";" or "#", trimmed, where "" and '' mean empty; else empty.
std::string key_value(std::string_view v) {
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
        std::string_view inner = v.substr(1);
        std::string_view val = inner.substr(0, inner.find(v.front()));
        if (!val.empty()) return std::string(val);
    }
    std::string_view seg = v.substr(0, v.find_first_of(";#"));
    if (seg.empty()) return std::string();
    seg = trim(seg);
    if (seg == "\"\"" || seg == "''") return std::string();
    return std::string(seg);
}

enum class line_kind { blank, comment, section, key, bad };

struct parsed_line {
    line_kind kind;
    std::string name;   // section name or key name
    std::string value;  // key value
};

parsed_line classify(std::string_view raw) {
    std::string_view t = trim(raw);
    if (t.empty()) return {line_kind::blank, {}, {}};
    if (t.front() == '#' || t.front() == ';') return {line_kind::comment, {}, {}};
    if (t.front() == '[' && t.back() == ']' && t.size() >= 2) {
        std::string_view name = t.substr(1);
        name = trim(name.substr(0, name.find(']')));
        // A tab separates section and key in the dictionary: a section name cannot hold one.
        if (name.find('\t') != std::string_view::npos) return {line_kind::bad, {}, {}};
        return {line_kind::section, std::string(name), {}};
    }
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || eq == 0) return {line_kind::bad, {}, {}};
    std::string_view rest = t.substr(eq + 1);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    return {line_kind::key, std::string(trim(t.substr(0, eq))), key_value(rest)};
}

const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// Writes one value so that it loads back the same: quoted when a bare form would be cut,
// trimmed, read as quoted, joined to the next line (a final backslash) or, after a key that
// begins with "[", read as a section (a final "]"). A value that holds both quote characters
// is written bare, followed by an empty comment when it ends in a backslash or "]".
void add_value(std::string& out, const char* v) {
    if (v == nullptr) return;
    std::string_view s(v);
    if (s.empty()) return;
    const bool quote = s.find_first_of(";#") != std::string_view::npos || is_blank(s.front()) || is_blank(s.back()) ||
                       s.front() == '"' || s.front() == '\'' || s.back() == '\\' || s.back() == ']';
    if (!quote) {
        out.append(s);
    } else if (s.find('"') == std::string_view::npos) {
        out.append("\"").append(s).append("\"");
    } else if (s.find('\'') == std::string_view::npos) {
        out.append("'").append(s).append("'");
    } else {
        out.append(s);
        if (s.back() == '\\' || s.back() == ']') out.append(";");
    }
}

bool is_section(const dictionary* d, uint64_t i) {
    return d->key[i] != nullptr && strchr(d->key[i], '\t') == nullptr;
}

// The keys of one section: every entry whose key begins with the name and a tab.
void add_keys(std::string& out, const dictionary* d, const char* section) {
    const size_t sl = strlen(section);
    for (uint64_t i = 0; i < d->size; i++) {
        const char* k = d->key[i];
        if (k == nullptr || strncmp(k, section, sl) != 0 || k[sl] != '\t') continue;
        if (d->comment[i] != nullptr) out.append(d->comment[i]);
        out.append(k + sl + 1).append("=");
        add_value(out, d->val[i]);
        out.append("\n");
    }
}

}  // namespace

dictionary* iniparser_load_buf(const char* data, uint64_t len, const char* shown) {
    if (shown == nullptr) shown = "[str]";
    if (data == nullptr) {
        fprintf(stderr, "iniparser: cannot open %s\n", shown);
        return nullptr;
    }
    if (len > INI_MAX_INPUT) {
        fprintf(stderr, "iniparser: %s is larger than %llu bytes\n", shown, static_cast<unsigned long long>(INI_MAX_INPUT));
        return nullptr;
    }
    if (memchr(data, '\0', len) != nullptr) {
        fprintf(stderr, "iniparser: %s holds a NUL byte\n", shown);
        return nullptr;
    }
    dictionary* d = dictionary_new(0);
    if (d == nullptr) {
        LOG2(LOG2_ERR, LOG_TAG, "memory allocation failure\n");
        return nullptr;
    }
    uint64_t cur = 0;
    // A byte-order mark (the save writes one) is not part of the first line.
    if (len >= 3 && memcmp(data, "\xEF\xBB\xBF", 3) == 0) cur = 3;

    std::string pending;  // comment and blank lines waiting for the next entry
    std::string section;
    char line[k_line_size];
    size_t pos = 0;  // where the next read goes: 0, or the place of a continuation's backslash
    int32_t lineno = 0;
    for (;;) {
        lineno++;
        size_t used;
        if (cur >= len) {
            if (pos == 0) break;
            // A continuation at the end of input: the line is taken without its backslash.
            used = pos;
            line[used] = '\0';
        } else {
            const char* nl = static_cast<const char*>(memchr(data + cur, '\n', len - cur));
            const uint64_t end = nl != nullptr ? static_cast<uint64_t>(nl - data) : len;
            uint64_t cl = end - cur;
            // CR LF reads as LF.
            if (nl != nullptr && cl > 0 && data[end - 1] == '\r') cl--;
            const uint64_t total = cl + (nl != nullptr ? 1 : 0);
            if (total > k_line_size - 1 - pos) {
                LOG2(LOG2_ERR, LOG_TAG, "input line too long in (%d): \n", lineno);
                dictionary_del(d);
                return nullptr;
            }
            memcpy(line + pos, data + cur, cl);
            if (nl != nullptr) line[pos + cl] = '\n';
            used = pos + total;
            line[used] = '\0';
            cur = nl != nullptr ? end + 1 : len;
            if (used <= 1) {
                pending.append("\n");
                continue;
            }
        }
        while (used > 0 && is_blank(line[used - 1])) used--;
        line[used] = '\0';
        if (used > 0 && line[used - 1] == '\\') {
            log_dbg_printf("null_line_3\n");
            pos = used - 1;
            continue;
        }
        pos = 0;

        std::string_view raw(line, used);
        parsed_line pl = classify(raw);
        int32_t rc = 0;
        switch (pl.kind) {
        case line_kind::blank:
            pending.append("\n");
            break;
        case line_kind::comment:
            pending.append(raw).append("\n");
            break;
        case line_kind::section:
            section = pl.name;
            rc = dictionary_set(d, section.c_str(), nullptr, or_null(pending));
            pending.clear();
            break;
        case line_kind::key: {
            const std::string entry = section + "\t" + pl.name;
            rc = dictionary_set(d, entry.c_str(), pl.value.c_str(), or_null(pending));
            pending.clear();
            break;
        }
        case line_kind::bad:
            // The line itself is not shown: a client configuration line may hold a password.
            LOG2(LOG2_DBG, LOG_TAG, "syntax error in (%d):\n", lineno);
            break;
        }
        if (rc != 0) {
            LOG2(LOG2_ERR, LOG_TAG, "memory allocation failure\n");
            break;
        }
    }
    if (!pending.empty()) d->tail = os_strdup(pending.c_str());
    return d;
}

dictionary* iniparser_load(const char* path) {
    if (path == nullptr) {
        fprintf(stderr, "iniparser: cannot open %s\n", "(null)");
        return nullptr;
    }
    // Such files would need a decoder, which this program does not have.
    if (pl_glob_match_list_icase(path, "*.dat")) {
        fprintf(stderr, "iniparser: cannot open %s\n", path);
        return nullptr;
    }
    int64_t len = 0;
    char* data = os_file_load_regular(path, INI_MAX_INPUT, &len);
    if (data == nullptr) {
        if (errno == EFBIG)
            fprintf(stderr, "iniparser: %s is larger than %llu bytes\n", path, static_cast<unsigned long long>(INI_MAX_INPUT));
        else
            fprintf(stderr, "iniparser: cannot open %s\n", path);
        return nullptr;
    }
    dictionary* d = iniparser_load_buf(data, static_cast<uint64_t>(len), path);
    os_free(data);
    return d;
}

dictionary* iniparser_load_str(const char* text) {
    if (text == nullptr) {
        fprintf(stderr, "iniparser: cannot open [str]\n");
        return nullptr;
    }
    return iniparser_load_buf(text, strlen(text), "[str]");
}

char* iniparser_format(const dictionary* d) {
    if (d == nullptr) return nullptr;
    std::string out;
    bool any_section = false;
    for (uint64_t i = 0; i < d->size && !any_section; i++) any_section = is_section(d, i);
    if (!any_section) {
        for (uint64_t i = 0; i < d->size; i++) {
            if (d->key[i] == nullptr) continue;
            out.append(d->key[i]).append(" = ");
            add_value(out, d->val[i]);
            out.append("\n");
        }
    } else {
        // Keys that stood before the first section come first, unless a section of the empty
        // name ("[]") holds them.
        if (!dictionary_has(d, "")) add_keys(out, d, "");
        uint64_t idx = 0;
        for (uint64_t i = 0; i < d->size; i++) {
            if (!is_section(d, i)) continue;
            if (d->comment[i] != nullptr)
                out.append(d->comment[i]);
            else if (idx > 0)
                out.append("\n");
            out.append("[").append(d->key[i]).append("]\n");
            add_keys(out, d, d->key[i]);
            idx++;
        }
        out.append(d->tail != nullptr ? d->tail : "\n");
    }
    return static_cast<char*>(os_memdup(out.c_str(), out.size() + 1));
}

bool iniparser_lines_fit(const char* text) {
    if (text == nullptr) return false;
    for (const char* p = text; *p != '\0';) {
        const char* nl = strchr(p, '\n');
        const size_t n = nl != nullptr ? static_cast<size_t>(nl - p) : strlen(p);
        if (n > k_line_size - 2) return false;
        if (nl == nullptr) break;
        p = nl + 1;
    }
    return true;
}
