// Subject patterns: token-by-token matching of a subject against a pattern
// and against a '|'-separated list of patterns. Stateless, any thread;
// subjcmp allocates nothing and reads only up to the terminators.
#include "vorn/text/vorn_SubjectPattern.h"

#include <cstring>
#include <string>

namespace vorn {

namespace {

bool same_token(const char* a, size_t alen, const char* b, size_t blen) {
    return alen == blen && std::memcmp(a, b, alen) == 0;
}

}  // namespace

bool subjcmp(const char* actual_subj, const char* register_subj) {
    const char* s = actual_subj;
    const char* p = register_subj;
    for (;;) {
        // Only the first character of a pattern token is a mark.
        const char c = *p;
        if (c == '\0' && *s == '\0') return true;
        const char* sdot = std::strchr(s, '.');
        const char* pdot = std::strchr(p, '.');
        const bool multi = (c == '+' || c == '>');
        if (sdot != nullptr) {
            if (multi) return true;
            if (pdot == nullptr) return false;
            if (c != '*' &&
                !same_token(s, static_cast<size_t>(sdot - s), p, static_cast<size_t>(pdot - p)))
                return false;
            s = sdot + 1;
            p = pdot + 1;
            continue;
        }
        if (pdot != nullptr) {
            // Subject at its last token, pattern goes on. '>' and '+' take the
            // last token and make the rest of the pattern irrelevant; otherwise
            // only a following '+' (zero tokens) can end the match here.
            if (multi) return true;
            if (pdot[1] != '+') return false;
            return c == '*' || same_token(s, std::strlen(s), p, static_cast<size_t>(pdot - p));
        }
        if (c == '*' || multi) return true;
        return std::strcmp(s, p) == 0;
    }
}

bool multisubjcmp(const char* actual_subj, const char* registered_subjects) {
    const char* list = registered_subjects;
    for (const char* bar = std::strchr(list, '|'); bar != nullptr; bar = std::strchr(list, '|')) {
        std::string alternative(list, bar);
        if (subjcmp(actual_subj, alternative.c_str())) return true;
        list = bar + 1;
    }
    return subjcmp(actual_subj, list);
}

}  // namespace vorn
