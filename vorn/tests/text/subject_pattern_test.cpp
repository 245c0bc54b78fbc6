// Subject patterns: '*' one token, '>' one or more, '+' zero or more, '|'
// alternatives; only the first character of a pattern token is a mark.
#include <gtest/gtest.h>

#include "vorn/text/vorn_SubjectPattern.h"

namespace {

struct PatternCase {
    const char* subject;
    const char* pattern;
    bool expected;
};

TEST(vorn_SubjectPattern, Subjcmp) {
    const PatternCase cases[] = {
        {"A.B.C", "A.*.C", true},
        {"A.B.C", "A.*", false},
        {"A.B.C", "A.>", true},
        {"A.B.C", "A.+", true},
        {"A.B", "A.+", true},
        {"A", "A.>", false},
        {"A", "A.+", true},
        {"A", "A.*", false},
        {"A.B", "A.B.+", true},
        {"A.B", "A.*.+", true},
        {"A.B", "A.B.+.X", true},  // text after '+' never matters
        {"A.B", "A.B.C.+", false},
        {"A.B", "A.Bx", false},
        {"A.Bx", "A.B", false},
        {"a.b", "A.B", false},
        {"", "", true},
        {"", "*", true},
        {"", ">", true},
        {"A", "", false},
        {"A.B", "", false},
        {"A.B", "A", false},
        {"A.B", "*x.B", true},
        {"A.", "A.>", true},
        {"A..B", "A.*.B", true},
        {"LOGGER.DEBUG", "LOGGER.*", true},
        {"LOGGER.DEBUG.X", "LOGGER.*", false},
        {"LOGGER.DEBUG", "LOGGER.DEBUG", true},
        {"LOGGER", "LOGGER.DEBUG", false},
        {"X.Y.Z", ">", true},
        {"X.Y.Z", "*.*.*", true},
        {"X.Y.Z", "*.*.*.*", false},
        {"X.Y", "*.*.>", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, vorn::subjcmp(c.subject, c.pattern))
            << c.subject << " ~ " << c.pattern;
}

// '>' takes one or more tokens and '+' zero or more, whatever follows them
// in the pattern, also when the subject's last token meets them (taken
// literally, the step-by-step rule would match "A.B.C" but not "A.B" against
// "A.>.X", contradicting "one or more").
TEST(vorn_SubjectPattern, MultiTokenMarksIgnoreTheRestOfThePattern) {
    const PatternCase cases[] = {
        {"A.B.C", "A.>.X", true}, {"A.B.C", "A.+.X", true}, {"A.B", "A.>x", true},
        {"A", ">.X", true},       {"A", "+.X", true},       {"A.B", "A.>.>", true},
        {"A.B", "A.+.X", true},   {"A.B", "A.>.+", true},   {"A", "B.>", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, vorn::subjcmp(c.subject, c.pattern))
            << c.subject << " ~ " << c.pattern;
}

TEST(vorn_SubjectPattern, Multisubjcmp) {
    const PatternCase cases[] = {
        {"X.Y", "A.>|X.*", true}, {"X.Y", "A|B", false},
        {"", "A||B", true},  // the empty alternative matches the empty subject
        {"X", "X|", true},        {"", "X|", true},
        {"B", "A|B", true},       {"C", "A|B", false},
        {"A.B", "A.B", true},     {"LOGGER.PRINT", "LOGGER.DEBUG|LOGGER.P*|LOGGER.*", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, vorn::multisubjcmp(c.subject, c.pattern))
            << c.subject << " ~ " << c.pattern;
}

}  // namespace
