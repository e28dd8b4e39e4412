// Cutting a text into words in place: blanks, tabs and one extra separator divide words,
// quotes keep blanks inside a word, and an end character or a newline ends the cut.
#include <cctype>

#include "runtime/qor.h"

namespace {
bool is_gap(char c, int sep) {
    return c == ' ' || c == '\t' || (sep != 0 && c == sep);
}
bool is_stop(char c, int eol) {
    return c == '\0' || c == '\n' || (eol != 0 && c == eol);
}
}  // namespace

int _qor_ArgMake(int max, char **vec, char *text, int eol, int sep) {
    qor::Trace tr(M_SKL, "_qor_ArgMake");
    int count = 0;
    char *p = text;
    while (p != nullptr && count < max) {
        while (is_gap(*p, sep)) ++p;
        if (is_stop(*p, eol)) break;
        char quote = 0;
        if (*p == '"' || *p == '\'') quote = *p++;
        vec[count++] = p;
        bool last = false;
        if (quote != 0) {
            while (*p != '\0' && *p != quote) ++p;
        } else {
            while (!is_stop(*p, eol) && !std::isspace(static_cast<unsigned char>(*p)) &&
                   !(sep != 0 && *p == sep)) {
                ++p;
            }
            last = (*p != '\0' && is_stop(*p, eol));
        }
        if (*p == '\0') break;
        *p++ = '\0';
        if (last) break;
    }
    vec[count] = nullptr;
    return tr.ret(count);
}
