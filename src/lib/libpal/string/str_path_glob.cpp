// Glob patterns: one pass over pattern and text with a single backtrack point (the last "*").
#include "libpal/string/pal_path.h"

#include <string_view>

#include "libpal/basic/pal_err.h"
#include "liblog/log2.h"

// Matches a whole text against a pattern made of "*", "?", bracket classes and backslash escapes,
// or against several patterns separated by "|". The list functions cut out one pattern after
// another and stop at the first that matches; glob_view does the matching and asks match_class
// about each bracket. "*" and "?" treat "/" like any other character.
#define LOG_TAG "pal"

namespace {

inline unsigned char lower(unsigned char c, bool icase)
{
    return icase && c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Class at pat[i] == '['. Sets end to the index after its "]" and returns whether c is in it
// ("!" taken into account); returns -1 when the class has no closing "]".
int match_class(std::string_view pat, size_t i, unsigned char c, bool icase, size_t& end)
{
    size_t q = i + 1;
    bool neg = false;
    if (q < pat.size() && pat[q] == '!') {
        neg = true;
        ++q;
    }
    bool in = false;
    bool first = true;
    unsigned char tc = lower(c, icase);
    for (;;) {
        if (q >= pat.size())
            return -1;
        // A "]" in first place, also after "!", is a member, so "[]a]" holds "]" and "a". A
        // backslash has no special meaning inside a class.
        if (pat[q] == ']' && !first)
            break;
        first = false;
        // Both range ends are folded like the tested character, so "[A-C]" takes "b" when case is
        // ignored.
        unsigned char lo = lower(static_cast<unsigned char>(pat[q]), icase);
        unsigned char hi = lo;
        ++q;
        // "a-b" is a range; a "-" right before "]" (or the end) is a plain "-".
        if (q + 1 < pat.size() && pat[q] == '-' && pat[q + 1] != ']') {
            hi = lower(static_cast<unsigned char>(pat[q + 1]), icase);
            q += 2;
        }
        // The scan goes on after a hit because the end of the class still has to be found.
        if (tc >= lo && tc <= hi)
            in = true;
    }
    end = q + 1;
    return in != neg ? 1 : 0;
}

bool glob_view(std::string_view pat, std::string_view text, bool icase)
{
    size_t p = 0;
    size_t t = 0;
    bool have_back = false;
    size_t back_p = 0;
    size_t back_t = 0;
    for (;;) {
        bool ok;
        if (p < pat.size() && pat[p] == '*') {
            ++p;
            if (p == pat.size())
                return true;
            have_back = true;
            // A newer "*" replaces the older one: letting the older take more text could not open
            // a match that the newer cannot reach. For "a*bc" and "abbc" the first try fails at
            // the second "b"; the star then takes one "b" and the rest fits.
            back_p = p;
            back_t = t;
            continue;
        }
        if (p < pat.size() && pat[p] == '?') {
            // Retrying would leave even less text for a pattern that still needs a character, so
            // this is final.
            if (t == text.size())
                return false;
            ++p;
            ++t;
            continue;
        }
        if (p < pat.size() && pat[p] == '[') {
            if (t == text.size())
                return false;
            size_t end = 0;
            int r = match_class(pat, p, static_cast<unsigned char>(text[t]), icase, end);
            if (r == 1) {
                p = end;
                ++t;
                continue;
            }
            if (r == 0)
                goto backtrack;
            // No closing "]": the "[" is an ordinary character (below).
        }
        {
            // The block keeps these initialised locals out of the scope of the label below, since
            // a goto may not jump past their initialisation.
            size_t lit = p;
            if (lit < pat.size() && pat[lit] == '\\')
                ++lit;
            bool pat_end = lit >= pat.size();
            bool text_end = t == text.size();
            if (pat_end || text_end) {
                // With only one side at its end there is no match yet; leftover text may still be
                // taken by an earlier "*".
                ok = pat_end && text_end;
                if (ok)
                    return true;
            } else {
                ok = lower(static_cast<unsigned char>(pat[lit]), icase) ==
                     lower(static_cast<unsigned char>(text[t]), icase);
                if (ok) {
                    p = lit + 1;
                    ++t;
                    continue;
                }
            }
        }
    backtrack:
        if (t == text.size() || !have_back)
            return false;
        // The star takes one more character and the pattern restarts right after it.
        ++back_t;
        t = back_t;
        p = back_p;
    }
}

}  // namespace

bool pl_glob_match(const char* pattern, const char* text, bool icase)
{
    chk_assert(pattern != nullptr && text != nullptr, false);
    return glob_view(pattern, text, icase);
}

// The list is cut at each "|" before a pattern is read, so neither a backslash nor a class can
// hold a "|". An empty entry matches only an empty text.
bool pl_glob_match_list_imp(const char* text, const char* list, bool icase)
{
    chk_assert(text != nullptr && list != nullptr, false);
    std::string_view rest(list);
    for (;;) {
        size_t bar = rest.find('|');
        if (glob_view(rest.substr(0, bar), text, icase))
            return true;
        if (bar == std::string_view::npos)
            return false;
        rest.remove_prefix(bar + 1);
    }
}

bool pl_glob_match_list(const char* text, const char* list)
{
    return pl_glob_match_list_imp(text, list, false);
}

bool pl_glob_match_list_icase(const char* text, const char* list)
{
    return pl_glob_match_list_imp(text, list, true);
}
