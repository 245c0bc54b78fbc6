// ArgumentParser: loading (with and without -xVALUE splitting, from a C
// vector and from text), option lookups and typed values, the checks against
// known options with their file-name count, edits, and the rebuilt C vector.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "vorn/config/vorn_ArgumentParser.h"

namespace {

using Args = std::vector<std::string>;

Args args_of(const vorn::ArgumentParser& p) {
    Args out;
    for (size_t i = 0; i < p.size(); ++i) out.push_back(p[i]);
    return out;
}

// The C vector's entries up to its null pointer.
Args argv_of(char** argv) {
    Args out;
    for (; *argv != nullptr; ++argv) out.push_back(*argv);
    return out;
}

TEST(ArgumentParser, LoadingSplitsDashLetterValueOnlyWhenAsked) {
    const char* argv[] = {"prog", "-p8080", "--port", "-v", "-", "-9x", "-ab", nullptr};
    EXPECT_EQ(args_of(vorn::ArgumentParser(7, argv, true)),
              (Args{"prog", "-p", "8080", "--port", "-v", "-", "-9x", "-a", "b"}));
    EXPECT_EQ(args_of(vorn::ArgumentParser(7, argv, false)),
              (Args{"prog", "-p8080", "--port", "-v", "-", "-9x", "-ab"}));

    vorn::ArgumentParser p(Args{"x", "-y1"});  // strings are taken unsplit
    EXPECT_EQ(args_of(p), (Args{"x", "-y1"}));
    p.set_args(3, argv, true);  // replaces
    EXPECT_EQ(args_of(p), (Args{"prog", "-p", "8080", "--port"}));
    // A null vector or a null entry ends the input.
    EXPECT_EQ(vorn::ArgumentParser(3, nullptr, true).size(), 0u);
    EXPECT_EQ(args_of(vorn::ArgumentParser(9, argv, false)).size(), 7u);
}

TEST(ArgumentParser, TextIsCutAtAnyWhiteSpace) {
    vorn::ArgumentParser p;
    p.set_args(" \ta  b\t\tc\r\n", false, false);
    EXPECT_EQ(args_of(p), (Args{"a", "b", "c"}));
    EXPECT_EQ(p.app_name(), "a");
    p.set_args("\vd\f-e5 ", true, true);
    EXPECT_EQ(args_of(p), (Args{"a", "b", "c", "d", "-e", "5"}));
    p.set_args("q \"r s\"", false, false);  // no quoting
    EXPECT_EQ(args_of(p), (Args{"q", "\"r", "s\""}));
    EXPECT_EQ(p.get_args(), "q \"r s\"");
    p.set_args("   ", false, false);
    EXPECT_EQ(p.size(), 0u);
    EXPECT_EQ(p.get_args(), "");
}

TEST(ArgumentParser, LookupsMatchExactlyAndValueIsTheNextArgument) {
    vorn::ArgumentParser p(Args{"prog", "-v"});
    EXPECT_TRUE(p.exists("-v"));
    EXPECT_TRUE(p.exists("-v", false));
    EXPECT_FALSE(p.exists("-v", true));
    EXPECT_TRUE(p.exists("prog"));
    EXPECT_FALSE(p.exists("-V"));
    std::string out = "unchanged";
    EXPECT_FALSE(p.get("-v", &out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(p.at(1, "d"), "-v");
    EXPECT_EQ(p.at(2, "d"), "d");

    vorn::ArgumentParser q(Args{"prog", "--port", "-5000", "--port", "81"});
    EXPECT_TRUE(q.get("--port", &out));
    EXPECT_EQ(out, "-5000");  // the first occurrence, whatever its value looks like
    int port = 0;
    EXPECT_TRUE(q.get("--port", &port));
    EXPECT_EQ(port, -5000);
    unsigned short missing = 7;
    EXPECT_FALSE(q.get("-p", &missing));
    EXPECT_EQ(missing, 7);
    // With needs_val only the first occurrence counts.
    EXPECT_TRUE(vorn::ArgumentParser(Args{"prog", "-o", "-o"}).exists("-o", true));
    EXPECT_FALSE(vorn::ArgumentParser(Args{"prog", "x", "-o"}).exists("-o", true));
}

TEST(ArgumentParser, BoolValues) {
    struct Case {
        const char* text;
        bool expected;
    };
    const Case cases[] = {
        {"YES", true}, {"Yes", true},  {"true", true},        {"2", true},
        {"-1", true},  {"7abc", true}, {"No", false},         {"FALSE", false},
        {"0", false},  {"abc", false}, {"4294967296", false}, {"", false},
    };
    for (const Case& c : cases) {
        vorn::ArgumentParser p(Args{"prog", "--flag", c.text});
        bool value = !c.expected;
        EXPECT_TRUE(p.get("--flag", &value)) << c.text;
        EXPECT_EQ(value, c.expected) << c.text;
    }
}

TEST(ArgumentParser, GetAllCollectsEveryValue) {
    Args out{"old"};
    EXPECT_TRUE(vorn::ArgumentParser(Args{"prog", "--set", "a", "--set", "b", "--set"})
                    .get_all("--set", &out));
    EXPECT_EQ(out, (Args{"a", "b"}));
    // A value equal to the option name is taken and the scan goes on after it.
    EXPECT_TRUE(vorn::ArgumentParser(Args{"p", "-s", "-s", "-s", "c"}).get_all("-s", &out, true));
    EXPECT_EQ(out, (Args{"a", "b", "-s", "c"}));
    EXPECT_FALSE(vorn::ArgumentParser(Args{"prog", "--set"}).get_all("--set", &out));
    EXPECT_TRUE(out.empty());
    out = {"kept"};
    EXPECT_FALSE(vorn::ArgumentParser(Args{"prog"}).get_all("--set", &out, true));
    EXPECT_EQ(out, Args{"kept"});
}

TEST(ArgumentParser, ExistsWithListsOfNames) {
    vorn::ArgumentParser p(Args{"prog", "-v", "-q", "-o", "out", "-t"});
    EXPECT_TRUE(p.exists(Args{}, Args{}));
    EXPECT_TRUE(p.exists(Args{"-v", "-q"}, Args{"-o"}));
    EXPECT_FALSE(p.exists(Args{"-v", "-x"}, Args{}));
    EXPECT_FALSE(p.exists(Args{}, Args{"-o", "-t"}));  // -t has no value
    // Comma lists: trimmed, empty pieces dropped; literals stay comma lists.
    EXPECT_TRUE(p.exists("-v, -q,, ", "-o"));
    EXPECT_TRUE(p.exists(std::string(" -t ,"), std::string("")));
    EXPECT_FALSE(p.exists("-v", "-t"));
    EXPECT_FALSE(p.exists("-v,-x", ""));
}

// A second argument of 0, NULL, {} or any integer type is the `needs_val`
// flag; only text is a comma list. "-v,-q" is one argument here, so the
// flag form finds it and the list form (which needs -v) does not.
TEST(ArgumentParser, ExistsTakesZeroNullAndIntegersAsTheFlag) {
    const vorn::ArgumentParser p(Args{"prog", "-o", "-v,-q"});
    EXPECT_TRUE(p.exists("-v,-q", 0));
    EXPECT_TRUE(p.exists(std::string("-v,-q"), 0));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion-null"
    EXPECT_TRUE(p.exists("-v,-q", NULL));
#pragma GCC diagnostic pop
    EXPECT_TRUE(p.exists("-v,-q", 0u));
    EXPECT_TRUE(p.exists("-v,-q", {}));
    const std::vector<int> one{1};
    EXPECT_FALSE(p.exists("-v,-q", one.size()));  // the last argument has no value
    EXPECT_TRUE(p.exists("-o", one.size()));
    EXPECT_TRUE(p.exists("-o", 1L));

    // Text of every kind stays a comma list.
    const char* text = "-v,-q";
    char buf[] = "-v,-q";
    char* mutable_text = buf;
    EXPECT_FALSE(p.exists("-o", "-v,-q"));
    EXPECT_FALSE(p.exists("-o", text));
    EXPECT_FALSE(p.exists("-o", buf));
    EXPECT_FALSE(p.exists(std::string("-o"), mutable_text));
    EXPECT_TRUE(p.exists("-o", "-o"));
}

TEST(ArgumentParser, ValidateKnownOptionsAndTrailingFileNames) {
    const Args flags{"-v"}, valued{"-o"};
    struct Case {
        Args line;
        bool allow_filenames;
        bool valid;
    };
    const Case cases[] = {
        {{"prog", "-v", "-o", "out", "f1", "f2"}, true, true},
        {{"prog", "-o", "-v"}, true, true},  // -v is the value of -o
        {{"prog", "f1", "-v"}, true, false},
        {{"prog", "f1", "-o", "x"}, true, false},
        {{"prog", "-o"}, true, false},
        {{"prog", "-x"}, true, false},
        {{"prog", ""}, true, false},
        {{"prog", "f1", "-"}, true, false},
        {{"prog"}, true, true},
        {{}, false, true},
        {{"prog", "-v", "f1"}, false, false},
        {{"prog", "-v", "-o", "x"}, false, true},
    };
    for (const Case& c : cases) {
        vorn::ArgumentParser p(c.line);
        EXPECT_EQ(p.validate(flags, valued, c.allow_filenames), c.valid) << vorn::join(c.line, ' ');
        EXPECT_EQ(p.validate("-v", " -o,", c.allow_filenames), c.valid) << vorn::join(c.line, ' ');
    }
}

TEST(ArgumentParser, FillFilenamesTakesTheTrailingNames) {
    const Args flags{"-v"}, valued{"-o"};
    struct Case {
        Args line;
        Args filenames;
    };
    const Case cases[] = {
        {{"prog", "-v", "a", "b"}, {"a", "b"}},
        {{"prog", "a", "b"}, {"a", "b"}},
        {{"prog", "-o", "x"}, {}},
        {{"prog", "-o", "x", "y"}, {"y"}},
        {{"prog", "a", "-o"}, {}},
        {{"prog"}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        vorn::ArgumentParser p(c.line);
        Args out;
        EXPECT_EQ(p.fill_filenames(flags, valued, &out), !c.filenames.empty());
        EXPECT_EQ(out, c.filenames) << vorn::join(c.line, ' ');
        out.clear();
        EXPECT_EQ(p.fill_filenames("-v", "-o", &out), !c.filenames.empty());  // cached count
        EXPECT_EQ(out, c.filenames) << vorn::join(c.line, ' ');
    }

    // The vector is appended to, and a non-empty one answers true.
    vorn::ArgumentParser p(Args{"prog", "-o", "x"});
    Args out{"earlier"};
    EXPECT_TRUE(p.fill_filenames(flags, valued, &out));
    EXPECT_EQ(out, Args{"earlier"});
}

TEST(ArgumentParser, FileNameCountComesFromValidateUntilTheLineChanges) {
    vorn::ArgumentParser p(Args{"prog", "-v", "-o", "out", "f1", "f2"});
    ASSERT_TRUE(p.validate(Args{"-v"}, Args{"-o"}, true));
    // The count made by validate is used: a recount with no known options
    // would take all five arguments.
    Args out;
    EXPECT_TRUE(p.fill_filenames(Args{}, Args{}, &out));
    EXPECT_EQ(out, (Args{"f1", "f2"}));

    // A copy counts afresh.
    vorn::ArgumentParser copy(p);
    out.clear();
    EXPECT_TRUE(copy.fill_filenames(Args{}, Args{}, &out));
    EXPECT_EQ(out, (Args{"-v", "-o", "out", "f1", "f2"}));

    // An edit drops the count: a stale 2 would now reach back to the name.
    vorn::ArgumentParser q(Args{"prog", "f1", "f2"});
    ASSERT_TRUE(q.validate("", "", true));
    q.erase("f1", false);
    out.clear();
    EXPECT_TRUE(q.fill_filenames("", "", &out));
    EXPECT_EQ(out, Args{"f2"});
}

TEST(ArgumentParser, Edits) {
    struct Case {
        Args line;
        Args after;
    };
    const Case set_port[] = {
        {{"prog", "--port", "80"}, {"prog", "--port", "81"}},
        {{"prog"}, {"prog", "--port", "81"}},
        {{"prog", "--port"}, {"prog", "--port", "81"}},
        {{"prog", "--port", "80", "--port", "90"}, {"prog", "--port", "81", "--port", "90"}},
    };
    for (const Case& c : set_port) {
        vorn::ArgumentParser p(c.line);
        p.set("--port", "81");
        EXPECT_EQ(args_of(p), c.after) << vorn::join(c.line, ' ');
    }
    const Case erase_with_value[] = {
        {{"prog", "-o", "x", "y"}, {"prog", "y"}},
        {{"prog", "-o"}, {"prog"}},
        {{"prog", "-o", "x", "-o", "z"}, {"prog", "-o", "z"}},
        {{"prog", "x"}, {"prog", "x"}},
    };
    for (const Case& c : erase_with_value) {
        vorn::ArgumentParser p(c.line);
        p.erase("-o", true);
        EXPECT_EQ(args_of(p), c.after) << vorn::join(c.line, ' ');
    }
    vorn::ArgumentParser p(Args{"prog", "-o", "x"});
    p.erase("-o", false);
    EXPECT_EQ(args_of(p), (Args{"prog", "x"}));
    p.set("-v");
    p.set("-v");
    p.set("prog");
    EXPECT_EQ(args_of(p), (Args{"prog", "x", "-v"}));
    EXPECT_EQ(p.app_name("tool").app_name(), "tool");
    EXPECT_EQ(args_of(p), (Args{"tool", "x", "-v"}));
    vorn::ArgumentParser empty;
    empty.app_name("only");
    EXPECT_EQ(args_of(empty), Args{"only"});
}

// Names and values taken from the parser itself are used as if copied first.
TEST(ArgumentParser, SetWithItsOwnArguments) {
    const std::string value = "a-value-longer-than-sso";
    struct Case {
        const char* name;
        size_t name_at, value_at;  // argument index, or 0 for the literal "--b" / value
        Args after;
    };
    const Case cases[] = {
        {"new option, own value", 0, 2, {"prog", "--a", value, "--b", value}},
        {"present option by its own name", 1, 0, {"prog", "--a", value}},
        {"a value as the name, a name as the value", 2, 1, {"prog", "--a", value, "--a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::ArgumentParser p(Args{"prog", "--a", value});
        p.set(c.name_at != 0 ? p[c.name_at] : std::string("--b"),
              c.value_at != 0 ? p[c.value_at] : value);
        EXPECT_EQ(args_of(p), c.after);
    }
}

TEST(ArgumentParser, CVectorIsRebuiltAfterChanges) {
    vorn::ArgumentParser empty;
    EXPECT_EQ(empty.get_argc(), 0);
    ASSERT_NE(empty.get_argv(), nullptr);
    EXPECT_EQ(empty.get_argv()[0], nullptr);

    vorn::ArgumentParser p(Args{"prog", "-v"});
    char** first = p.get_argv();
    EXPECT_EQ(p.get_argc(), 2);
    EXPECT_EQ(argv_of(first), (Args{"prog", "-v"}));
    EXPECT_EQ(p.get_argv(), first);  // unchanged arguments: the same vector

    p.set("--new");
    char** second = p.get_argv();
    EXPECT_EQ(p.get_argc(), 3);
    EXPECT_EQ(argv_of(second), (Args{"prog", "-v", "--new"}));

    // Copies and assignments own their vectors; assignment to itself rebuilds.
    vorn::ArgumentParser copy(p);
    EXPECT_NE(copy.get_argv(), p.get_argv());
    EXPECT_EQ(argv_of(copy.get_argv()), argv_of(p.get_argv()));
    vorn::ArgumentParser assigned;
    assigned = p;
    assigned.set("-z");
    EXPECT_EQ(argv_of(assigned.get_argv()), (Args{"prog", "-v", "--new", "-z"}));
    EXPECT_EQ(argv_of(p.get_argv()), (Args{"prog", "-v", "--new"}));
    vorn::ArgumentParser& self = p;
    p = self;
    EXPECT_EQ(argv_of(p.get_argv()), (Args{"prog", "-v", "--new"}));
}

TEST(ArgumentParser, Printing) {
    struct Case {
        Args line;
        const char* text;
    };
    const Case cases[] = {
        {{"prog", "-o", "a b"}, " argc:3 { {prog}, {-o}, {a b} }"},
        {{"prog"}, " argc:1 { {prog} }"},
        {{}, " argc:0 {  }"},
    };
    for (const Case& c : cases) {
        std::ostringstream os;
        os << vorn::ArgumentParser(c.line);
        EXPECT_EQ(os.str(), c.text);
    }
}

}  // namespace
