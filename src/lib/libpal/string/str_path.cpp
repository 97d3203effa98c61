// Paths: tests, normalising, splitting, joining, home expansion, absolute form and folding of
// "." and "..". Command lines: joining an argument vector and splitting a command text.
#include "libpal/string/pal_path.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/basic/pal_err.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/pal_str.h"
#include "liblog/log2.h"

// Edits paths as plain text, and turns argument vectors into command lines and back. Separator
// lookups accept both slash and backslash, while folding knows only the slash, so path_get_abs_imp
// first picks a starting point (the name itself, the home directory or a base), then normalises,
// and folds last. Apart from the working directory, HOME and the user database, only the given
// texts are consulted: no path is tested for existence and no link is followed. The in-place
// editors return their argument, so calls can be nested.
#define LOG_TAG "pal"

namespace {

constexpr uint64_t kWorkSize = 4096;

inline bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

inline bool is_ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Position of the last separator, or nullptr.
const char* last_sep(const char* path)
{
    const char* hit = nullptr;
    for (const char* p = path; *p != '\0'; ++p) {
        if (is_sep(*p))
            hit = p;
    }
    return hit;
}

// Collapses every run of c to one c, in place.
void squeeze(char* path, char c)
{
    // The test looks at the last character written, not the last one read, so a run of any length
    // shrinks in one pass. w cannot overtake r, which makes the in-place copy possible.
    char* w = path;
    for (const char* r = path; *r != '\0'; ++r) {
        if (*r == c && w > path && w[-1] == c)
            continue;
        *w++ = *r;
    }
    *w = '\0';
}

// Home directory: HOME, else the user database, else empty.
std::string home_dir()
{
    const char* env = getenv("HOME");
    // A HOME that is set but empty still counts and gives an empty text; the user database is
    // asked only when HOME is unset.
    if (env != nullptr)
        return env;
    struct passwd pw;
    struct passwd* res = nullptr;
    // sysconf gives -1 when the system names no limit, hence the fixed fallback size.
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
    // A return of 0 with res left null means there is no such user, so both are tested. pw_dir
    // points into buf, and the conversion to std::string copies it before buf is destroyed.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
        res->pw_dir != nullptr)
        return res->pw_dir;
    return std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths

bool path_is_absolute(const char* path)
{
    chk_assert(path, false);
    if (is_sep(path[0]))
        return true;
    if (is_ascii_alpha(path[0]) && path[1] == ':')
        return true;
    // The scheme mark is looked for in the whole text, not only at its start.
    return strstr(path, "://") != nullptr || strstr(path, ":\\\\") != nullptr;
}

char* path_unify_sep(char* path, char sep)
{
    if (path == nullptr)
        return nullptr;
    // Any sep other than the slash makes the slash the character to replace.
    char other = sep == '/' ? '\\' : '/';
    for (char* p = path; *p != '\0'; ++p) {
        if (*p == other)
            *p = sep;
    }
    // Collapsing has to follow the replacement, or a mixed run such as slash, backslash would be
    // left as two separators.
    squeeze(path, sep);
    return path;
}

char* path_unify_slash(char* path)
{
    return path_unify_sep(path, '/');
}

char* path_normalize(char* path)
{
    if (path == nullptr)
        return nullptr;
    str_trim(path);
    for (char* p = path; *p != '\0'; ++p) {
        if (*p == '\\')
            *p = '/';
    }
    if (strncmp(path, "file://", 7) == 0)
        memmove(path, path + 7, strlen(path + 7) + 1);
    // A path of slashes only ends as "/" through the collapse.
    return path_unify_slash(path);
}

const char* path_get_name(const char* path)
{
    if (path == nullptr)
        return nullptr;
    const char* s = last_sep(path);
    // A path that ends in a separator gives an empty name, a pointer to the terminator and not
    // null.
    return s != nullptr ? s + 1 : path;
}

char* path_get_name(char* path)
{
    return const_cast<char*>(path_get_name(static_cast<const char*>(path)));
}

// Cuts the path after its last separator and keeps that separator: "/a/b" becomes "/a/", and "b"
// becomes an empty text.
char* path_get_dir(char* path)
{
    if (path == nullptr)
        return nullptr;
    char* s = const_cast<char*>(last_sep(path));
    if (s != nullptr)
        s[1] = '\0';
    else
        path[0] = '\0';
    return path;
}

char* path_strip_ext(char* path)
{
    if (path == nullptr)
        return nullptr;
    // Searching from the name on keeps a dot in a directory from being taken: "/a.d/file" stays
    // whole, while "x.tar.gz" loses only ".gz".
    char* name = path_get_name(path);
    char* dot = strrchr(name, '.');
    if (dot != nullptr)
        *dot = '\0';
    return path;
}

bool path_has_tail_sep(const char* path)
{
    // The empty text is ruled out first because strlen(path) - 1 would wrap around below.
    if (path == nullptr || path[0] == '\0')
        return false;
    return is_sep(path[strlen(path) - 1]);
}

// Appends name to dir in place with one "/" between them: "/a" and "/b" give "/a/b". An empty dir
// has no tail separator either, so it gets the "/" as well. dir is returned even when something
// did not fit, so the result does not report failure.
char* path_add(char* dir, uint64_t size, const char* name)
{
    chk_assert(dir != nullptr && size > 0 && name != nullptr, dir);
    if (!path_has_tail_sep(dir)) {
        if (str_safecat(dir, size, "/") != 0)
            return dir;
    }
    // Only one leading separator is dropped; further ones stay until the path is normalised.
    if (is_sep(name[0]))
        ++name;
    str_safecat(dir, size, name);
    return dir;
}

char* path_join(char* out, uint64_t size, const char* dir, const char* name)
{
    chk_assert(out != nullptr && size > 0 && dir != nullptr && name != nullptr, out);
    int rc = str_safecopy(out, size, dir);
    // An empty dir goes on to the name whatever the copy returned; for any other dir a failed copy
    // stops here, so name is not attached to a cut directory.
    if (dir[0] == '\0' || rc == 0)
        path_add(out, size, name);
    return out;
}

// Compares the directory parts as text, case included, after normalising. "." and ".." are not
// folded, and two bare names count as the same directory because both parts are empty.
bool path_is_same_dir(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr)
        return false;
    char da[kWorkSize];
    char db[kWorkSize];
    // A path that cannot be copied whole gives false rather than a comparison of shortened texts.
    if (str_safecopy(da, sizeof(da), a) != 0 || str_safecopy(db, sizeof(db), b) != 0)
        return false;
    path_normalize(path_get_dir(da));
    path_normalize(path_get_dir(db));
    return strcmp(da, db) == 0;
}

char* path_expand_home(const char* path, char* out, uint64_t size)
{
    chk_assert(path != nullptr && out != nullptr && size > 0, out);
    std::string home = home_dir();
    const char* rest = path[0] == '~' ? path + 1 : path;
    std::string full = home + rest;
    str_safecopy(out, size, full.c_str());
    return out;
}

// Builds the result component by component, with starts as a stack of offsets into res.
// "/a/./b/../c" grows to "/a/b/", is cut back to "/a/" and ends as "/a/c". The text is built apart
// from out and copied at the end; a null path gives an empty out.
char* path_fold_dots(char* out, uint64_t size, const char* path)
{
    chk_assert(out != nullptr && size > 0, out);
    if (path == nullptr) {
        out[0] = '\0';
        return out;
    }
    std::string res;
    bool rooted = path[0] == '/';
    if (rooted)
        res.push_back('/');
    // Starts of the components written that a later ".." may take back ("../" is not one).
    std::vector<size_t> starts;
    const char* p = path;
    while (*p != '\0') {
        while (*p == '/')
            ++p;
        if (*p == '\0')
            break;
        const char* e = p;
        while (*e != '\0' && *e != '/')
            ++e;
        size_t n = static_cast<size_t>(e - p);
        if (n == 1 && p[0] == '.') {
            // dropped
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            // Cutting at the recorded offset removes the component together with its slash. With
            // nothing left to take back, a rooted path ignores the ".." ("/.." is "/"), while a
            // relative one must keep it ("a/../../b" is "../b").
            if (!starts.empty()) {
                res.resize(starts.back());
                starts.pop_back();
            } else if (!rooted) {
                res.append("../");
            }
        } else {
            starts.push_back(res.size());
            res.append(p, n);
            if (*e == '/')
                res.push_back('/');
        }
        p = e;
    }
    // A relative path can fold to nothing, as "a/.." does; "./" still names the directory, and it
    // means the result is not empty before the copy.
    if (res.empty())
        res = "./";
    str_safecopy(out, size, res.c_str());
    return out;
}

// Makes an absolute path from name, using base or, when base is null, the working directory for a
// relative name. "../x" with base "/a/b" is joined to "/a/b/../x" and folded to "/a/x".
char* path_get_abs_imp(const char* name, const char* base, char* out, uint64_t size)
{
    chk_assert(name != nullptr && out != nullptr && size > 0, out);
    char work[kWorkSize];
    work[0] = '\0';
    if (path_is_absolute(name)) {
        str_safecopy(work, sizeof(work), name);
    } else if (name[0] == '~') {
        path_expand_home(name, work, sizeof(work));
    } else {
        char cwd[kWorkSize];
        if (base == nullptr) {
            // If the working directory cannot be read, the empty base makes path_join put the name
            // under "/".
            if (getcwd(cwd, sizeof(cwd)) == nullptr)
                cwd[0] = '\0';
            base = cwd;
        }
        path_join(work, sizeof(work), base, name);
    }
    path_normalize(work);
    if (is_ascii_alpha(work[0]) && work[1] == ':') {
        if (size < 3) {
            out[0] = '\0';
            return out;
        }
        out[0] = work[0];
        out[1] = work[1];
        // The drive is kept out of the folding so that the slash after it is seen as the root and
        // ".." cannot climb over it: "C:/../x" becomes "C:/x". Folding yields at least one
        // character, so an empty rest means a failed copy.
        path_fold_dots(out + 2, size - 2, work + 2);
        if (out[2] == '\0')
            out[0] = '\0';  // the rest did not fit: no half path
    } else {
        path_fold_dots(out, size, work);
    }
    return out;
}

char* path_get_abs(const char* name, const char* base, char* out, uint64_t size)
{
    return path_get_abs_imp(name, base, out, size);
}

// ---------------------------------------------------------------------------------------------
// Command lines

int32_t str_join_args(int argc, const char* const* argv, char* out, uint64_t size)
{
    chk_assert(out != nullptr && size > 0, -1);
    // str_safecat appends, so out has to be a valid empty text first; it is also the result for an
    // argc of zero or less.
    out[0] = '\0';
    chk_assert(argc <= 0 || argv != nullptr, -1);
    char one[kWorkSize];
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i] != nullptr ? argv[i] : "";
        // An argument with a space gets double quotes. Each argument is followed by a space, the
        // last included: "a" and "b c" give a "b c" and a final space.
        int n = strchr(a, ' ') != nullptr ? str_sprintf_s(one, sizeof(one), "\"%s\" ", a)
                                           : str_sprintf_s(one, sizeof(one), "%s ", a);
        if (n < 0 || static_cast<uint64_t>(n) >= sizeof(one) ||
            str_safecat(out, size, one) != 0) {
            // A partly joined command is not handed out: out is emptied when one argument does not
            // fit.
            out[0] = '\0';
            return -1;
        }
    }
    return 0;
}

namespace {

inline bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

inline bool is_quote(char c)
{
    return c == '"' || c == '\'';
}

// Splits text into args.
void split_cmdline(const char* text, std::vector<std::string>& args)
{
    const char* p = text;
    while (is_blank(*p))
        ++p;
    if (*p == '\0')
        return;
    // The program: quotes toggle and are dropped, backslashes are ordinary.
    {
        std::string a;
        bool quoted = false;
        for (; *p != '\0'; ++p) {
            // Single and double quotes share one flag, so either kind closes what the other
            // opened.
            if (is_quote(*p)) {
                quoted = !quoted;
                continue;
            }
            if (!quoted && is_blank(*p))
                break;
            a.push_back(*p);
        }
        args.push_back(std::move(a));
    }
    for (;;) {
        while (is_blank(*p))
            ++p;
        if (*p == '\0')
            return;
        std::string a;
        bool quoted = false;
        while (*p != '\0') {
            if (*p == '\\') {
                // The count of backslashes matters only before a quote: each pair gives one
                // backslash, and an odd one left over makes the quote literal. Three and a quote
                // give one backslash and a quote character; two and a quote give one backslash and
                // a working quote.
                size_t n = 0;
                while (p[n] == '\\')
                    ++n;
                if (is_quote(p[n])) {
                    a.append(n / 2, '\\');
                    p += n;
                    if (n % 2 == 1) {
                        a.push_back(*p);  // escaped: a literal quote
                        ++p;
                    }
                    // n even: the quote is handled below as a quote character
                } else {
                    a.append(n, '\\');
                    p += n;
                }
                continue;
            }
            if (is_quote(*p)) {
                if (quoted && is_quote(p[1])) {
                    a.push_back(p[1]);  // two quotes inside quotes: one literal quote
                    p += 2;
                    continue;
                }
                quoted = !quoted;
                ++p;
                continue;
            }
            if (!quoted && is_blank(*p))
                break;
            a.push_back(*p);
            ++p;
        }
        // Pushed even when empty, so a pair of quotes standing alone yields an empty argument. An
        // unclosed quote runs to the end of the text.
        args.push_back(std::move(a));
    }
}

}  // namespace

// Meant for two calls: with argv or chars null it only stores the needed sizes in slots and count;
// with both given it reads them as capacities and fills the arrays. The text prog "c d" needs 3
// slots (two arguments and the final null) and 9 chars (5 + 4, terminators included).
int32_t str_split_cmdline(const char* text, char** argv, char* chars, int32_t* slots,
                          int32_t* count)
{
    chk_assert(text != nullptr && slots != nullptr && count != nullptr, -1);
    std::vector<std::string> args;
    split_cmdline(text, args);
    uint64_t need_chars = 0;
    for (const std::string& a : args)
        need_chars += a.size() + 1;
    uint64_t need_slots = args.size() + 1;
    // Checked before the sizes are narrowed to the 32-bit outputs.
    if (need_slots > INT32_MAX || need_chars > INT32_MAX)
        return -1;
    if (argv == nullptr || chars == nullptr) {
        *slots = static_cast<int32_t>(need_slots);
        *count = static_cast<int32_t>(need_chars);
        return 0;
    }
    if (*slots < 0 || *count < 0 || static_cast<uint64_t>(*slots) < need_slots ||
        static_cast<uint64_t>(*count) < need_chars) {
        log_err("cmdline needs slots=%llu chars=%llu, given slots=%d chars=%d\n",
                static_cast<unsigned long long>(need_slots),
                static_cast<unsigned long long>(need_chars), *slots, *count);
        return -1;
    }
    char* w = chars;
    for (size_t i = 0; i < args.size(); ++i) {
        // The argv entries point into chars, so chars must live as long as argv is used.
        argv[i] = w;
        memcpy(w, args[i].c_str(), args[i].size() + 1);
        w += args[i].size() + 1;
    }
    argv[args.size()] = nullptr;
    *slots = static_cast<int32_t>(need_slots);
    *count = static_cast<int32_t>(need_chars);
    return 0;
}
