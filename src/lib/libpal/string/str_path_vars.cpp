// Expansion of $NAME, ${NAME} and %NAME% through a lookup function.
#include "libpal/string/pal_path.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/str_buf.h"
#include "liblog/log2.h"

// Replaces variables in a text by what a lookup function returns, with one scanner for the $ forms
// and one for the percent form. Each scanner collects a name character by character, passes it to
// the lookup and appends the value to a growing buffer, whose text becomes the caller's to free.
// Values are not scanned again. A name without a value is written back and the scan goes on, so
// one missing variable does not stop the expansion. The _buf functions and str_vars_to_glob copy
// the result into a fixed buffer.
#define LOG_TAG "pal"

namespace {

// Longest name that is looked up; a longer one is written back as it stands in the text.
constexpr size_t kNameMax = 4095;

inline bool ends_bare_name(char c)
{
    // Only these characters end a bare name; a dot or a blank belongs to it, so "$A.b" looks up
    // "A.b".
    return c == '$' || c == '-' || c == '/' || c == ':' || c == '=' || c == '\\';
}

// The buffer's text as a new text; an empty buffer gives a new empty text.
char* finish(str_buf* b)
{
    char* s = str_buf_detach(b);
    return s != nullptr ? s : os_strdup("");
}

void add(str_buf* b, const std::string& s)
{
    str_buf_add(b, s.data(), s.size());
}

// One variable of the $ forms; braced tells how it was written.
void put_var(const char* text, str_buf* out, str_var_lookup_fn lookup, const std::string& name,
             bool braced, void* user)
{
    // A "$" without a name vanishes: "a$/b" gives "a/b", and "${}" gives nothing.
    if (name.empty())
        return;
    if (name.size() > kNameMax) {
        str_buf_add_str(out, braced ? "${" : "$");
        add(out, name);
        if (braced)
            str_buf_add_chr(out, '}');
        return;
    }
    str_var_get(text, out, lookup, name.c_str(), user);
}

// Copies text to out (at most size - 1 bytes kept), strict; 0 or -1.
int32_t to_buf(char* s, char* out, uint64_t size)
{
    // A null text comes from a failed expansion; out is still left as a valid empty text.
    if (s == nullptr) {
        out[0] = '\0';
        return -1;
    }
    int rc = str_safecopy(out, size, s);
    // The text is owned here and is freed whether or not the copy fitted.
    os_free(s);
    return rc == 0 ? 0 : -1;
}

}  // namespace

char* str_var_getenv(const char* name, void* user)
{
    const char* v = getenv(name);
    // The value is copied because getenv's text belongs to the environment, while the callers of a
    // lookup free what it returns.
    return v != nullptr ? os_strdup(v) : nullptr;
}

char* str_var_glob(const char* name, void* user)
{
    // "?*" asks for at least one character, so "log_${X}.txt" becomes "log_?*.txt", which does not
    // match "log_.txt".
    return os_strdup("?*");
}

// Appends the value of one variable and frees it, so a lookup must return memory that os_free
// accepts, or null for an unknown name. An unknown name is logged and written in the braced form,
// even if the text had "$NAME".
int32_t str_var_get(const char* text, str_buf* out, str_var_lookup_fn lookup, const char* name,
                    void* user)
{
    char* v = lookup(name, user);
    if (v != nullptr) {
        str_buf_add_str(out, v);
        os_free(v);
        return 0;
    }
    log_err("[%s] var=[%s] get_failed\n", text, name);
    str_buf_printf(out, "${%s}", name);
    return -1;
}

char* str_expand_vars_imp(const char* text, str_var_lookup_fn lookup, void* user)
{
    chk_assert(text != nullptr && lookup != nullptr, nullptr);
    str_buf* out = str_buf_new();
    if (out == nullptr)
        return nullptr;
    enum { PLAIN, BARE, BRACE } state = PLAIN;
    std::string name;
    // For "a$B/c" the "a" is copied, "$" starts a bare name, "/" ends it, so the value of B is
    // written followed by "/", and "c" is copied.
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        switch (state) {
        case PLAIN:
            if (c == '$') {
                state = BARE;
                name.clear();
            } else {
                str_buf_add_chr(out, c);
            }
            break;
        case BARE:
            // A brace opens the braced form only directly after the "$"; later it is part of the
            // bare name.
            if (c == '{' && name.empty()) {
                state = BRACE;
            } else if (ends_bare_name(c)) {
                put_var(text, out, lookup, name, false, user);
                name.clear();
                // A "$" ends one name and begins the next, as in "$A$B", so the state stays BARE
                // and nothing is written for it.
                if (c != '$') {
                    str_buf_add_chr(out, c);
                    state = PLAIN;
                }
            } else {
                name.push_back(c);
            }
            break;
        case BRACE:
            if (c == '}') {
                put_var(text, out, lookup, name, true, user);
                name.clear();
                state = PLAIN;
            } else {
                name.push_back(c);
            }
            break;
        }
    }
    if (state == BARE) {
        // A bare name may run to the end of the text, where no character is left to close it.
        put_var(text, out, lookup, name, false, user);
    } else if (state == BRACE) {
        log_err("[%s] syntax error\n", text);
        // An unclosed brace is put back as it was read: "a${b" stays "a${b".
        str_buf_add_str(out, "${");
        add(out, name);
    }
    return finish(out);
}

char* str_expand_vars(const char* text)
{
    return str_expand_vars_imp(text, str_var_getenv, nullptr);
}

int32_t str_expand_vars_buf(const char* text, char* out, uint64_t size)
{
    // out is checked first because to_buf writes to it even when the expansion fails.
    chk_assert(out != nullptr && size > 0, -1);
    return to_buf(str_expand_vars(text), out, size);
}

char* str_vars_to_glob_imp(const char* text)
{
    return str_expand_vars_imp(text, str_var_glob, nullptr);
}

int32_t str_vars_to_glob(const char* text, char* out, uint64_t size)
{
    chk_assert(out != nullptr && size > 0, -1);
    return to_buf(str_vars_to_glob_imp(text), out, size);
}

// Percent form: the same sign opens and closes a name. Unlike the $ forms, an unknown name is put
// back exactly as written and without a log entry.
char* str_expand_pct_vars_imp(const char* text, str_var_lookup_fn lookup, void* user)
{
    chk_assert(text != nullptr && lookup != nullptr, nullptr);
    str_buf* out = str_buf_new();
    if (out == nullptr)
        return nullptr;
    bool in_name = false;
    std::string name;
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        if (!in_name) {
            if (c == '%') {
                in_name = true;
                name.clear();
            } else {
                str_buf_add_chr(out, c);
            }
            continue;
        }
        if (c != '%') {
            name.push_back(c);
            continue;
        }
        in_name = false;
        if (name.empty())
            continue;  // "%%" writes nothing
        // A name that is too long skips the lookup and takes the same way as an unknown one.
        char* v = name.size() <= kNameMax ? lookup(name.c_str(), user) : nullptr;
        if (v != nullptr) {
            str_buf_add_str(out, v);
            os_free(v);
        } else {
            str_buf_add_chr(out, '%');
            add(out, name);
            str_buf_add_chr(out, '%');
        }
    }
    // A lone percent sign is ordinary text in the end: "50% off" comes back unchanged.
    if (in_name) {
        str_buf_add_chr(out, '%');
        add(out, name);
    }
    return finish(out);
}

char* str_expand_pct_vars(const char* text)
{
    return str_expand_pct_vars_imp(text, str_var_getenv, nullptr);
}

int32_t str_expand_pct_vars_buf(const char* text, char* out, uint64_t size)
{
    chk_assert(out != nullptr && size > 0, -1);
    return to_buf(str_expand_pct_vars(text), out, size);
}
