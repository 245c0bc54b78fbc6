// JSON writer: compact output, separators, refused tokens and their error
// texts, string escapes, number texts, and the output window protocol with
// windows small enough that every token crosses them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/json/vorn_JsonWriter.h"

using vorn::JsonStreamWriter;
using vorn::JsonWriter;

namespace {

// A writer whose window is `window` bytes: every overflow hands the pending
// bytes to `out` and offers a fresh window.
class SmallWindowWriter : public JsonWriter {
public:
    // Only the storage is sized here. No window is offered until deliver() first runs, so the base
    // class must ask for one through overflow() or a flush. The size must be at least 1, since an
    // empty window would never make room for a byte.
    explicit SmallWindowWriter(size_t window) : m_buf(window) {}
    std::string out;
    int overflows = 0;
    int flushes = 0;

protected:
    void overflow() override {
        ++overflows;
        deliver();
    }
    // deliver() leaves a fresh window behind, and the pointers are dropped again straight after
    // it. The next byte written must therefore come back through overflow().
    void do_flush() override {
        ++flushes;
        deliver();
        m_dest = m_dest_end = nullptr;  // an unset window is allowed after a flush
    }

private:
    void deliver() {
        // A null m_dest means that no window is set, so nothing is pending. Otherwise the bytes
        // must be copied out before set_buffer(), because the same storage is handed out again and
        // would be overwritten.
        if (m_dest != nullptr) out.append(m_begin, static_cast<size_t>(m_dest - m_begin));
        set_buffer(m_buf.data(), m_buf.data() + m_buf.size());
    }
    std::vector<char> m_buf;
};

// Runs `fill` on a stream writer and returns the text. The error is read while the writer still
// lives, and the inner scope ends before os.str() because destruction delivers the bytes still
// buffered. `fill` is a plain function pointer, so the lambdas passed in cannot capture.
std::string written(void (*fill)(JsonWriter&), std::string* error = nullptr) {
    std::ostringstream os;
    {
        JsonStreamWriter w(os);
        fill(w);
        if (error) *error = w.error_description();
    }
    return os.str();
}

}  // namespace

TEST(JsonWriter, WritesCompactDocumentsWithSeparators) {
    std::string err;
    std::string s = written(
        [](JsonWriter& w) {
            w.object_begin()
                .key("a")
                .value(int32_t{1})
                .key("list")
                .array_begin()
                .value(true)
                .value(false)
                .null()
                .value("x")
                .object_begin()
                .object_end()
                .array_begin()
                .array_end()
                .array_end()
                .key("d")
                .value(2.5)
                .object_end()
                .close();
        },
        &err);
    // Commas come before the second and later members or elements, including the empty containers.
    // A value that follows its key gets none.
    EXPECT_EQ(R"({"a":1,"list":[true,false,null,"x",{},[]],"d":2.5})", s);
    EXPECT_EQ("", err);
}

TEST(JsonWriter, SingleScalarIsACompleteDocument) {
    std::string err;
    EXPECT_EQ("5", written([](JsonWriter& w) { w.value(int32_t{5}).close(); }, &err));
    EXPECT_EQ("", err);
}

TEST(JsonWriter, RefusedTokensRecordTheirTexts) {
    struct Case {
        void (*fill)(JsonWriter&);
        const char* out;
        const char* error;
    };
    // A separator goes out together with the token after it, before that token is judged. A string
    // where a key is due after {"a":1 is refused, yet leaves {"a":1, behind. After a finished
    // top-level value, or as the first member, a refused token adds nothing. close() is refused
    // while the document is empty or a container is open.
    const Case cases[] = {
        {[](JsonWriter& w) { w.close(); }, "", "unexpected eof/eos"},
        {[](JsonWriter& w) { w.value(int32_t{1}).value(int32_t{2}); }, "1",
         "unexpected value token"},
        {[](JsonWriter& w) { w.value(int32_t{1}).object_begin(); }, "1", "unexpected object begin"},
        {[](JsonWriter& w) { w.value(int32_t{1}).array_begin(); }, "1", "unexpected array begin"},
        {[](JsonWriter& w) { w.object_begin().key("a").value(int32_t{1}).object_begin(); },
         "{\"a\":1,", "unexpected object begin"},
        {[](JsonWriter& w) { w.object_begin().key("a").value(int32_t{1}).value("s"); }, "{\"a\":1,",
         "unexpected string"},
        {[](JsonWriter& w) { w.array_begin().value(int32_t{1}).key("k"); }, "[1,",
         "unexpected object key"},
        {[](JsonWriter& w) { w.object_begin().key("k").object_end(); },
         "{\"k\":", "unexpected object end"},
        {[](JsonWriter& w) { w.array_begin().object_end(); }, "[", "unexpected object end"},
        {[](JsonWriter& w) { w.object_begin().array_end(); }, "{", "unexpected array end"},
        {[](JsonWriter& w) { w.object_array_end(); }, "", "unexpected array/object not allowed"},
        {[](JsonWriter& w) { w.object_begin().value(int32_t{3}); }, "{", "unexpected value token"},
        {[](JsonWriter& w) { w.array_begin().close(); }, "[", "unexpected eof/eos"},
    };
    for (const Case& c : cases) {
        std::string err;
        // The call fills `err` as a side effect, so the error text can be compared only in the
        // statement after this one.
        EXPECT_EQ(c.out, written(c.fill, &err)) << c.error;
        EXPECT_EQ(c.error, err);
    }
}

TEST(JsonWriter, LastErrorWinsAndWritingGoesOn) {
    std::string err;
    std::string s = written(
        [](JsonWriter& w) {
            // key() and object_end() are both refused inside an array, and the second text
            // replaces the first. The array stays open and still empty, so 7 follows without a
            // comma. The later accepted tokens do not clear the error.
            w.array_begin().key("k").object_end().value(int32_t{7}).array_end().close();
        },
        &err);
    EXPECT_EQ("[7]", s);
    EXPECT_EQ("unexpected object end", err);
}

TEST(JsonWriter, ObjectArrayEndClosesWhicheverIsOpen) {
    EXPECT_EQ(R"([{"a":[]}])", written([](JsonWriter& w) {
                  w.array_begin().object_begin().key("a").array_begin();
                  // The three calls close the inner array, then the object, then the outer array,
                  // which gives ]}] at the end.
                  w.object_array_end().object_array_end().object_array_end().close();
              }));
}

TEST(JsonWriter, EscapesStrings) {
    // The explicit length of 10 covers q, the quote, b, the backslash, the slash and the five
    // control characters that have short escapes.
    std::string raw =
        std::string("q\"b\\/\b\t\n\f\r", 10) + std::string(1, '\x01') + "\x1f\x7f\x80\xff";
    std::ostringstream os;
    {
        JsonStreamWriter w(os);
        w.array_begin().value(raw).array_end();
        w.object_begin();  // refused; nothing written
    }
    EXPECT_EQ("[\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001F\x7f\x80\xff\"]", os.str());
    std::string k = "a\"\x02";
    vorn::json_escape_string(k);
    EXPECT_EQ("a\\\"\\u0002", k);
}

TEST(JsonWriter, IntegersAreExact) {
    std::ostringstream os;
    {
        JsonStreamWriter w(os);
        // The limits catch a detour through another type: the largest uint64_t would turn negative
        // as int64_t, and its 20 digits are more than a double can hold exactly.
        w.array_begin()
            .value(std::numeric_limits<int32_t>::min())
            .value(std::numeric_limits<int64_t>::min())
            .value(std::numeric_limits<uint64_t>::max())
            .value(std::numeric_limits<uint32_t>::max())
            .value(int64_t{-7})
            .value(int32_t{0})
            .array_end();
    }
    EXPECT_EQ("[-2147483648,-9223372036854775808,18446744073709551615,4294967295,-7,0]", os.str());
}

TEST(JsonWriter, DecimalsUseSixteenDigitsAndKeepAPoint) {
    // A number that prints without a point or exponent gets .0 appended, so it still reads as a
    // decimal. 1e15 fits in 16 digits and is written out in full, while 1e16 would need 17 and
    // switches to exponent form, where no .0 is added.
    const std::pair<double, const char*> cases[] = {
        {2.0, "2.0"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e-7, "1.5e-07"},
        {-0.0, "-0.0"},
        {3.0, "3.0"},
        {1e21, "1e+21"},
        {100.0, "100.0"},
        {-2.25, "-2.25"},
    };
    for (const auto& c : cases) {
        std::ostringstream os;
        {
            JsonStreamWriter w(os);
            w.value(c.first).close();
        }
        EXPECT_EQ(c.second, os.str());
    }
}

TEST(JsonWriter, NonFiniteDecimalsBecomeNull) {
    std::string err;
    std::string s = written(
        [](JsonWriter& w) {
            // JSON has no token for infinity or NaN. The null put in its place counts as an
            // ordinary element, so commas follow as usual and no error is recorded.
            w.array_begin()
                .value(std::numeric_limits<double>::infinity())
                .value(-std::numeric_limits<double>::infinity())
                .value(std::nan(""))
                .array_end()
                .close();
        },
        &err);
    EXPECT_EQ("[null,null,null]", s);
    EXPECT_EQ("", err);
}

TEST(JsonWriter, EndlWritesALineFeedAndKeepsTheState) {
    SmallWindowWriter w(64);
    w.value(int32_t{1}).endl();
    EXPECT_EQ("1\n", w.out);
    EXPECT_EQ(1, w.flushes);
    // The 1 already completed the document and endl() did not start a new one, so this value is
    // refused and writes nothing.
    w.value(int32_t{2});
    EXPECT_EQ("unexpected value token", w.error_description());
    w.close();
    EXPECT_EQ("1\n", w.out);
}

TEST(JsonWriter, TinyWindowsGiveTheSameText) {
    for (size_t window : {1u, 2u, 3u, 5u, 7u}) {
        SmallWindowWriter w(window);
        w.object_begin()
            .key("long key with \"quotes\"")
            .value(std::string("text\x01\n") + std::string(40, 'x'))
            .key("n")
            .value(std::numeric_limits<int64_t>::min())
            .key("d")
            .value(0.3333)
            .key("b")
            .value(false)
            .object_end()
            .close();
        EXPECT_EQ("{\"long key with \\\"quotes\\\"\":\"text\\u0001\\n" + std::string(40, 'x') +
                      "\",\"n\":-9223372036854775808,\"d\":0.3333,\"b\":false}",
                  w.out)
            << window;
        EXPECT_FALSE(w.error());
        EXPECT_GT(w.overflows, 0);
    }
}

TEST(JsonWriter, ResetStartsAFreshDocument) {
    SmallWindowWriter w(16);
    w.value(int32_t{1}).close();
    // reset() makes a new top-level value acceptable again. It leaves delivered text alone and
    // writes no separator, hence 1[] below.
    w.reset();
    EXPECT_FALSE(w.error());
    w.array_begin().array_end().close();
    EXPECT_EQ("1[]", w.out);
    EXPECT_FALSE(w.error());
}

TEST(JsonWriter, StreamWriterDeliversOnDestructionAndFlush) {
    std::ostringstream os;
    {
        JsonStreamWriter w(os);
        w.array_begin().value("a");
        EXPECT_EQ("", os.str());  // still in the buffer
        // A flush in mid-document delivers the bytes but keeps the nesting, so array_end() is
        // still accepted. Its bracket reaches the stream through the destructor, as neither
        // flush() nor close() follows.
        w.flush();
        EXPECT_EQ("[\"a\"", os.str());
        w.array_end();
    }
    EXPECT_EQ("[\"a\"]", os.str());
}

TEST(JsonWriter, StreamWriterPassesLargeDocumentsThroughItsBuffer) {
    std::ostringstream os;
    // Two such strings with their quotes, comma and brackets make 600007 bytes, and the comparison
    // below would show a lost or repeated piece at any window border.
    std::string big(300000, 'z');
    {
        JsonStreamWriter w(os);
        w.array_begin().value(big).value(big).array_end().close();
        EXPECT_FALSE(w.error());
    }
    EXPECT_EQ("[\"" + big + "\",\"" + big + "\"]", os.str());
}
