// ConfigFile: the text format and its warnings, file, "file:", "reg:",
// unsupported and loopback "http:" sources, expansion, merging, typed access,
// writing (and the refusal of text that would not read back) and printing
// with secret values masked.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/config/vorn_ConfigFile.h"
#include "vorn/text/vorn_HashMap.h"

namespace {

// "name=v1|v2;" per parameter in first-seen order.
std::string dump(const vorn::ConfigFile& c) {
    // Neither '|' nor ';' is escaped here, and a parameter without values gives "name=;" just like
    // one holding a single empty text, so tests that care about that difference must ask get()
    // instead.
    std::string out;
    for (auto it = c.keys_begin(); it != c.keys_end(); ++it) {
        const std::vector<std::string>& values = *c.values(*it);
        out += *it + "=";
        for (size_t i = 0; i < values.size(); ++i) out += (i ? "|" : "") + values[i];
        out += ";";
    }
    return out;
}

// Goes through operator<<, which masks secret values, whereas dump() shows them as stored.
std::string printed(const vorn::ConfigFile& c) {
    std::ostringstream os;
    os << c;
    return os.str();
}

TEST(vorn_ConfigFile, TextFormatTable) {
    // The rows pin less obvious rules. A line without '=' continues the parameter before it. Only
    // quoted text counts as a value, so `b = x` yields an empty one. A backslash does not escape a
    // quote: `"x\"` is the value x\. A '#' drops the parameter whose name it starts, yet ` # "2"`
    // after `a = "1"` still adds 2 to a, while "//" outside quotes hides the rest of its line.
    struct Case {
        const char* text;
        const char* params;
        std::vector<std::string> warnings;
    } cases[] = {
        {"port = \"8080\"\n", "port=8080;", {}},
        {"hosts = \"a\", \"b\"\n  \"c\"\n", "hosts=a|b|c;", {}},
        {"a = \"x\" = \"y\"\n",
         "a=x|y;",
         {"ConfigFile:stream line: 1 Only one '=' permitted per line"}},
        {"u = \"http://h/p\" // \"not\"\n// b = \"c\"\n", "u=http://h/p;", {}},
        {"#a = \"x\" = \"y\"\nb = \"1\"\n",
         "b=1;",
         {"ConfigFile:stream line: 1 Only one '=' permitted per line"}},
        {"a = \"1\"\n # \"2\"\n #  3\n", "a=1|2;", {}},
        {" # \"x\"\na = \"1\"\n", "a=1;", {"ConfigFile:streamline: 1 expected an '='"}},
        {"a = \"1\"\nb = \"2\"\na = \"3\"\n",
         "a=3;b=2;",
         {"ConfigFile:stream line: 3 Duplicate paramater name a"}},
        {"a =\n\nb = x\n",
         "a=;b=;",
         {"ConfigFile:stream line: 3 Empty parameter name:a",
          "ConfigFile:stream line: 3 Empty parameter name:b"}},
        {"a = \"abc\nb = \"2\"\n",
         "a=abc;b=2;",
         {"ConfigFile:stream line: 1 multi-line string literals not allowed value: \"abc"}},
        {" \t= \"v\", \"\"\r\n", "=v|;", {}},
        {"a = \"x\\\" = \"y\"\n",
         "a=x\\|y;",
         {"ConfigFile:stream line: 1 Only one '=' permitted per line"}},
        {"  spaced name\t= \" keep  \"", "spaced name= keep  ;", {}},
    };
    for (const Case& c : cases) {
        // A new capture and a new ConfigFile for each row keep warnings and parameters from
        // leaking into the next one.
        qv_test::LogCapture capture(vorn::VORN_LOG_WARN);
        vorn::ConfigFile config;
        std::istringstream is(c.text);
        EXPECT_EQ(config.read(is, false, false), 0);
        EXPECT_EQ(dump(config), c.params) << c.text;
        EXPECT_EQ(capture.lines(), c.warnings) << c.text;
    }
}

// Nothing after the last '=' and no line break still makes a parameter with one empty value: get()
// returns true and overwrites "old". For an unknown name it returns false.
TEST(vorn_ConfigFile, EmptyValueAtTheEndReadsAsEmptyText) {
    vorn::ConfigFile config;
    std::istringstream is("a = \"1\"\nlast =");
    ASSERT_EQ(config.read(is, false, false), 0);
    std::string value = "old";
    EXPECT_TRUE(config.get("last", &value));
    EXPECT_EQ(value, "");
    EXPECT_FALSE(config.get("none", &value));
    EXPECT_EQ(value, "");
}

TEST(vorn_ConfigFile, FileSources) {
    qv_test::TempDir dir;
    const std::string one = dir.write("one.cfg", "a = \"1\"\nb = \"2\"\n").string();
    // %a% is defined only in the first file, so c becomes "1-x" only if expansion runs over the
    // merged set and not over the newly read text alone.
    const std::string two = dir.write("two.cfg", "b = \"3\"\nc = \"%a%-x\"\n").string();
    qv_test::LogCapture capture(vorn::VORN_LOG_WARN);

    vorn::ConfigFile config;
    ASSERT_EQ(config.read(one, false, false), 0);
    // Appending replaces b's values but keeps its place between a and c, and the warning names the
    // plain path without the "file:" prefix.
    ASSERT_EQ(config.read("file:" + two, true, true), 0);
    EXPECT_EQ(dump(config), "a=1;b=3;c=1-x;");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"ConfigFile:" + two +
                                                        " line: 1 Duplicate paramater name b"});

    // Without append the set is emptied only once the file is open.
    EXPECT_EQ(config.read(dir.str() + "/missing.cfg", false, false), ENOENT);
    EXPECT_EQ(dump(config), "a=1;b=3;c=1-x;");
    // The host part of the URI is ignored and only the path after it is opened. Without append the
    // old set goes, so c is no longer there.
    ASSERT_EQ(config.read(std::string("file://anyhost") + one, false, false), 0);
    EXPECT_EQ(dump(config), "a=1;b=2;");

    capture.clear();
    qv_test::LogCapture errors(vorn::VORN_LOG_ERROR);
    // These are refused by scheme alone with 22 (EINVAL on Linux). "reg:" differs from the others
    // in logging no error line.
    struct Case {
        const char* uri;
        std::vector<std::string> lines;
    } refused[] = {
        {"reg:/HKLM/app", {}},
        {"ftp://h/app.cfg",
         {"Config file does not know how to handle this protcol: ftp uri:ftp://h/app.cfg"}},
        {"https://127.0.0.1/a",
         {"Config file does not know how to handle this protcol: https uri:https://127.0.0.1/a"}},
    };
    for (const Case& c : refused) {
        // One capture serves all rows here, so it has to be emptied before each read.
        errors.clear();
        EXPECT_EQ(config.read(c.uri, false, true), 22) << c.uri;
        EXPECT_EQ(errors.lines(), c.lines) << c.uri;
        // The reads ask for replacement (append is false), yet a refused source must leave the
        // earlier parameters in place.
        EXPECT_EQ(dump(config), "a=1;b=2;");
    }
}

TEST(vorn_ConfigFile, ExpansionTable) {
    // The %x% inside the environment text must come out unchanged: what the environment supplies
    // is inserted as it is and not expanded again.
    qv_test::ScopedEnv env("QV_CFG_ENV", std::string("from-env %x%"));
    qv_test::ScopedEnv unset("QV_CFG_NONE", std::nullopt);
    // A doubled "%%" gives one '%', so "%%%%" becomes "%%". A lone '%' is kept and reported, while
    // the other values of that parameter still expand. A reference to a parameter with several
    // values takes the first. In the cycle, a asks for b, which asks for a again: that inner
    // reference yields empty text, so b and then a end up empty, with one error.
    struct Case {
        const char* text;
        const char* params;
        std::vector<std::string> errors;
    } cases[] = {
        {"root = \"/opt\"\ndir = \"%root%/log\"\nboth = \"%dir%:%dir%\"\n",
         "root=/opt;dir=/opt/log;both=/opt/log:/opt/log;",
         {}},
        {"a = \"100%%\", \"%%%%\"\n", "a=100%|%%;", {}},
        {"a = \"<%QV_CFG_ENV%>\"\n", "a=<from-env %x%>;", {}},
        {"a = \"<%QV_CFG_NONE%>\"\n", "a=<>;", {"Unknown variable: QV_CFG_NONE"}},
        {"a = \"5%\", \"%b%\"\nb = \"x\"\n", "a=5%|x;b=x;", {"Unterminated variable in a"}},
        {"a = \"%b%\"\nb = \"%a%\"\n",
         "a=;b=;",
         {"Cycle detected. Visited a twice in call stack."}},
        {"a = \"%b%\"\nb = \"1\", \"2\"\n", "a=1;b=1|2;", {}},
    };
    for (const Case& c : cases) {
        qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
        vorn::ConfigFile config;
        std::istringstream is(c.text);
        ASSERT_EQ(config.read(is, false, true), 0);
        EXPECT_EQ(dump(config), c.params) << c.text;
        EXPECT_EQ(capture.lines(), c.errors) << c.text;
    }
}

TEST(vorn_ConfigFile, MergeReplacesValuesAndKeepsPlaces) {
    vorn::ConfigFile base, over;
    base.set("a", 1).set("b", "two").set("c", 3);
    // d refers to a name that only `base` has, so it can resolve to 1 only when expansion follows
    // the merge.
    over.set_all("c", std::vector<std::string>{"x", "y"}).set("d", "%a%");
    qv_test::LogCapture capture(vorn::VORN_LOG_WARN);
    base.append(over, true);
    EXPECT_EQ(dump(base), "a=1;b=two;c=x|y;d=1;");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"Duplicate paramater name c"});
    // Appending a set to itself reads and changes the same parameters, and must leave them as they
    // were.
    base.append(base, false);
    EXPECT_EQ(dump(base), "a=1;b=two;c=x|y;d=1;");
    // A parameter with an empty list exists but has no value to give, so get() returns false and
    // does not touch its target. This is unlike `last =` read from text, which holds one empty
    // value.
    base.set_all("e", std::vector<std::string>{});
    std::string left_alone = "kept";
    EXPECT_FALSE(base.get("e", &left_alone));
    EXPECT_EQ(left_alone, "kept");
    base.clear();
    EXPECT_TRUE(base.empty());
    EXPECT_EQ(base.keys_begin(), base.keys_end());
}

TEST(vorn_ConfigFile, TypedAccess) {
    vorn::ConfigFile config;
    std::istringstream is(
        "n = \" 42x\"\nbad = \"abc\"\nport = \"8080\"\n"
        "USERS = \"( alice | pw1 )\", \"(bob\\|x|pw2)\", \"(alice|again)\"\n"
        "groups = \"(g|[{a}{b\\}}])\"\n");
    ASSERT_EQ(config.read(is, false, false), 0);
    int n = -1;
    // Number parsing skips the leading space and stops at the first character that does not fit,
    // so " 42x" gives 42. A true result means only that a value was there: "abc" also returns true
    // and sets n to 0.
    EXPECT_TRUE(config.get("n", &n));
    EXPECT_EQ(n, 42);
    EXPECT_TRUE(config.get("bad", &n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(config.get<unsigned short>("port", 1), 8080);
    EXPECT_EQ(config.get<int>("absent", 7), 7);
    EXPECT_EQ(config.get<std::string>("port", "x"), "8080");

    // With the last argument true the map keeps what it held: "old" plus alice and bob|x make 3.
    // With false it is emptied first, leaving 2. Of the two alice pairs the first wins, and `\|`
    // is a literal '|' within the key.
    vorn::HashMap<std::string, std::string> users{{"old", "1"}};
    EXPECT_TRUE(config.get_all("USERS", &users, true));
    EXPECT_EQ(users.size(), 3u);
    EXPECT_EQ(users["alice"], "pw1");
    EXPECT_EQ(users["bob|x"], "pw2");
    EXPECT_TRUE(config.get_all("USERS", &users, false));
    EXPECT_EQ(users.size(), 2u);
    EXPECT_FALSE(config.get_all("none", &users, true));
    EXPECT_EQ(users.size(), 2u);

    vorn::HashMap<std::string, std::set<std::string>> groups;
    // The second part of the pair is a list of {...} items, where `\}` stands for a brace inside
    // an item: {a}{b\}} gives "a" and "b}".
    EXPECT_TRUE(config.get_all("groups", &groups, false));
    EXPECT_EQ(groups["g"], (std::set<std::string>{"a", "b}"}));
}

// A value taken from the set itself is stored as if copied first.
TEST(vorn_ConfigFile, SetWithAValueOfTheSet) {
    // At 23 characters the text does not fit the small-string buffer of the common standard
    // libraries, so it lives on the heap and a use after its release is likely to show.
    const std::string text = "a-value-longer-than-sso";
    vorn::ConfigFile config;
    config.set("a", text).set_all("l", std::vector<std::string>{"x", text});
    // front() returns a reference into the very list that set() replaces. Dropping the old list
    // before copying the new value would leave that reference dangling.
    config.set("a", config.values("a")->front());
    config.set("l", config.values("l")->back());
    config.set_all("a", *config.values("a"));
    EXPECT_EQ(*config.values("a"), std::vector<std::string>{text});
    EXPECT_EQ(*config.values("l"), std::vector<std::string>{text});
}

TEST(vorn_ConfigFile, WriteReadsBackAndRefusesWhatCannot) {
    qv_test::TempDir dir;
    const std::string file = dir.str() + "/out.cfg";
    vorn::ConfigFile config;
    config.set("b", "x y").set_all("a", std::vector<std::string>{"1", "", "%p%"});
    config.set_all("none", std::vector<std::string>{});
    ASSERT_EQ(config.write(file, false), 0);
    ASSERT_EQ(config.write(file, true), 0);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string once = "b = \"x y\"\na = \"1\", \"\", \"%p%\"\nnone = \n";
    // The second write appended, so the text stands there twice. %p% is written as stored, without
    // expansion.
    EXPECT_EQ(text, once + once);

    ASSERT_EQ(config.write(file, false), 0);
    vorn::ConfigFile back;
    ASSERT_EQ(back.read(file, false, false), 0);
    EXPECT_EQ(dump(back), "b=x y;a=1||%p%;none=;");

    // A carriage return stays part of the line, so it is written and reads
    // back unchanged.
    vorn::ConfigFile cr;
    cr.set_all("c", std::vector<std::string>{"cr\r", "\r", "a\rb"});
    ASSERT_EQ(cr.write(file, false), 0);
    vorn::ConfigFile cr_back;
    ASSERT_EQ(cr_back.read(file, false, false), 0);
    const std::vector<std::string>* cr_values = cr_back.values("c");
    ASSERT_NE(cr_values, nullptr);
    EXPECT_EQ(*cr_values, (std::vector<std::string>{"cr\r", "\r", "a\rb"}));
    // Puts the file back to exactly `once`, which the comparison after the refused writes relies
    // on.
    ASSERT_EQ(config.write(file, false), 0);

    // The format has no escape for a quote, and a literal may not span lines, so neither value
    // could be read back.
    const char* bad[] = {"say \"hi\"", "two\nlines"};
    for (const char* value : bad) {
        vorn::ConfigFile refused = config;
        // The good value comes first, so a writer that emitted values while checking them would
        // leave part of the parameter in the file. Append mode makes any such remnant visible in
        // the later comparison.
        refused.set_all("q", std::vector<std::string>{"ok", value});
        qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
        EXPECT_EQ(refused.write(file, true), 22) << value;
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_NE(capture.lines()[0].find("parameter q "), std::string::npos) << capture.lines()[0];
    }
    // A name is trimmed of white space when read, so a carriage return at
    // its end would lose the parameter.
    for (const char* name : {"a\"b", "n\r", "\rn", "a\rb"}) {
        vorn::ConfigFile bad_name;
        bad_name.set(name, 1);
        EXPECT_EQ(bad_name.write(file, true), 22) << name;
    }
    std::ifstream again(file);
    std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, once);

    qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
    const std::string unwritable = dir.str() + "/no/such/dir.cfg";
    EXPECT_EQ(config.write(unwritable, false), ENOENT);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"Unable to open " + unwritable + " err:2"});
}

// A disk that refuses the bytes fails the write with its error number.
TEST(vorn_ConfigFile, WriteReportsADiskThatRefusesTheBytes) {
    vorn::ConfigFile config;
    config.set("a", 1).set("b", "two");
    // /dev/full opens normally and fails on writing with ENOSPC. Output this short may sit in a
    // buffer until it is flushed, so the result must take in errors from the flush as well.
    for (bool append : {false, true}) {
        qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
        EXPECT_EQ(config.write("/dev/full", append), ENOSPC) << append;
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"Unable to write /dev/full err:" +
                                                            std::to_string(ENOSPC)})
            << append;
    }
    vorn::ConfigFile none;
    EXPECT_EQ(none.write("/dev/full", false), 0);  // nothing to write
}

// A value that is not exactly "(key|password)" shows nothing of itself: its
// password may sit where the key is looked for.
TEST(vorn_ConfigFile, PrintingMasksMalformedPairsWhole) {
    // The key is shown only when the whole value parses as one pair. Its inner spaces and
    // backslashes are kept, while space around the pair is dropped. An unescaped parenthesis, a
    // second '|' or text before the '(' masks everything.
    const struct {
        const char* value;
        const char* shown;
    } rows[] = {
        {"(alice|pw1)", "(alice|***)"},
        {"  ( bob\\(x\\) | pw )  ", "( bob\\(x\\) |***)"},
        {"(bob(|SECRETXYZ)", "***"},
        {"(bob|p)w)", "***"},
        {"(bob|SECRET", "***"},
        {"(bobSECRET)", "***"},
        {"x(bob|SECRET)", "***"},
        {"(bob|SECRET|more)", "***"},
        {"SECRET", "***"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(vorn::ConfigFile::mask_value(row.value), row.shown) << row.value;
}

TEST(vorn_ConfigFile, PrintingMasksSecretKeys) {
    vorn::ConfigFile config;
    std::istringstream is(
        "USERS = \"(alice|pw1)\", \"(bob\\|x|pw2)\"\ntoken = \"s3cret\"\nport = \"1\", \"2\"\n");
    ASSERT_EQ(config.read(is, false, false), 0);
    // USERS is masked without having been registered, while token prints in full until its name is
    // added below. A value that is no pair, such as s3cret, then shows as "***".
    EXPECT_EQ(printed(config),
              "ConfigFile:\n  USERS = (alice|***),(bob\\|x|***)\n  token = s3cret\n  port = 1,2\n");
    config.add_secret_key("token");
    EXPECT_TRUE(config.is_secret_key("token"));
    EXPECT_EQ(config.printable_value("port", "1"), "1");
    EXPECT_EQ(printed(config),
              "ConfigFile:\n  USERS = (alice|***),(bob\\|x|***)\n  token = ***\n  port = 1,2\n");
    vorn::ConfigFile copy;
    copy.append(config, false);
    // append() has to carry the secret names along with the values, or the copy would print token
    // in full.
    EXPECT_EQ(printed(copy), printed(config));
}

TEST(vorn_ConfigFile, HttpSourceReplacesTheSetOnlyOn200) {
    // The scripted connections are used up in order, one for each read below: a 200, a 404, then a
    // close without any answer.
    qv_test::HttpScriptServer server;
    server.on_connection().respond(qv_test::HttpScriptServer::response(
        "HTTP/1.0 200 OK", {}, "a = \"1\"\nb = \"%a%2\"\nb = \"x\" = \"y\"\n"));
    server.on_connection().respond(
        qv_test::HttpScriptServer::response("HTTP/1.0 404 Not Found", {}, "c = \"3\"\n"));
    server.on_connection().read_request().close();
    server.start();
    const std::string url = server.url("/app.cfg");

    vorn::ConfigFile config;
    config.set("old", 1);
    {
        qv_test::LogCapture capture(vorn::VORN_LOG_WARN);
        ASSERT_EQ(config.read(url, false, true), 0);
        // The extra '=' is reported while the line is scanned, the duplicate name only after it,
        // and the values x and y then replace the earlier "%a%2".
        EXPECT_EQ(capture.lines(),
                  (std::vector<std::string>{
                      "ConfigFile:" + url + " line: 3 Only one '=' permitted per line",
                      "ConfigFile:" + url + " line: 3 Duplicate paramater name b"}));
    }
    EXPECT_EQ(dump(config), "a=1;b=x|y;");
    ASSERT_EQ(server.requests().size(), 1u);
    // rfind with position 0 can match only at the start, so this checks that the request begins
    // with this line.
    EXPECT_EQ(server.requests()[0].rfind("GET /app.cfg HTTP/1.0\r\n", 0), 0u)
        << server.requests()[0];
    EXPECT_NE(server.requests()[0].find("Connection: close\r\n"), std::string::npos);

    // An HTTP failure comes back as its status code, and the body of the 404 is not parsed: c
    // never appears in the set.
    EXPECT_EQ(config.read(url, false, true), 404);
    EXPECT_EQ(dump(config), "a=1;b=x|y;");
    // Only a nonzero result is required when the server closes without answering; the exact code
    // is left open.
    EXPECT_NE(config.read(url, false, true), 0);
    EXPECT_EQ(dump(config), "a=1;b=x|y;");
}

}  // namespace
