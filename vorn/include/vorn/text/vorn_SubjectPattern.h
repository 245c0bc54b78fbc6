// Subject patterns: matching dot-separated subjects against patterns with the
// wildcards '*' (one token), '>' (one or more tokens) and '+' (zero or more
// tokens), and against '|'-separated lists of patterns. Stateless and
// reentrant; used by the control bus and the logger's debug filters from any
// thread. Compares bytes as given: callers upper-case both sides first.
#pragma once

namespace vorn {

// True when the subject `actual_subj` matches the pattern `register_subj`.
bool subjcmp(const char* actual_subj, const char* register_subj);
// True when `actual_subj` matches any '|'-separated alternative, tried left
// to right.
bool multisubjcmp(const char* actual_subj, const char* registered_subjects);

}  // namespace vorn
