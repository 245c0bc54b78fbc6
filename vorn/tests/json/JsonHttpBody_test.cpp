// Memory writers (into a text and into an HTTP body), to_json_string, and
// the reader over an HTTP body, also while another thread is still filling
// the body.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorn/json/vorn_JsonHttpContentReader.h"
#include "vorn/json/vorn_JsonMemoryWriter.h"
#include "vorn/json/vorn_JsonSerializable.h"

using vorn::HttpBody;
using vorn::JsonValue;

namespace {

// Exposes the window bookkeeping of a string writer.
struct ProbedWriter : vorn::JsonStringWriter {
    // The size asked for the next window, which grows by doubling; window() below is the full size
    // of the present window, not what is left of it: after one byte is written to a new 64-byte
    // window it still gives 64.
    size_t increment() const { return m_resize_increment; }
    size_t window() const { return m_current_cap; }
    size_t target_size() const { return m_buff.size(); }
};

}  // namespace

TEST(JsonMemoryWriter, WindowsDoubleAndAFlushCutsBackToTheText) {
    ProbedWriter w;
    EXPECT_EQ(4u, w.increment());
    EXPECT_EQ(4u, w.window());
    EXPECT_EQ(4u, w.target_size());
    std::string text(98, 'a');
    w.value(text);                  // 100 bytes with the quotes
    EXPECT_EQ(64u, w.increment());  // windows of 4, 8, 16, 32 and 64 bytes hold 124
    // The flush gives back what the last window did not use: 124 bytes were made available and 100
    // written, so the target shrinks by 24 and no window stays open.
    w.flush();
    EXPECT_EQ(0u, w.window());
    EXPECT_EQ(100u, w.target_size());
    EXPECT_EQ("\"" + text + "\"", w.json());
    // A flush does not double the next window.
    w.reset();
    w.value(int32_t{5});
    EXPECT_EQ(64u, w.window());
    // There is no flush before this call, yet the text ends right after the 5: json() itself
    // leaves out the unused 63 bytes of the open window.
    EXPECT_EQ("\"" + text + "\"5", w.json());
}

TEST(JsonMemoryWriter, DocumentsFollowEachOtherAfterReset) {
    vorn::JsonStringWriter w;
    w.object_begin().key("a").value("b").object_end().close();
    EXPECT_FALSE(w.error());
    // reset() readies the writer for another top-level value but keeps the text, so the second
    // document is appended directly to the first, with no separator.
    w.reset();
    w.array_begin().value(true).array_end().close();
    EXPECT_EQ(R"({"a":"b"}[true])", w.json());
}

TEST(JsonMemoryWriter, BodyWriterFillsAnHttpBody) {
    vorn::JsonMemoryWriter<HttpBody> w;
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_UNDEFINED, w.json().status());
    JsonValue v;
    // Assigning to index 3 of a list that does not exist yet creates it and fills places 0 to 2
    // with nulls, which are then written out like other elements.
    v["list"][3] = JsonValue("x");
    v["n"] = JsonValue(int32_t{-1});
    w << v;
    w.close();
    HttpBody& body = w.json();
    EXPECT_EQ(std::string(R"({"list":[null,null,null,"x"],"n":-1})"), body.c_str());
    EXPECT_EQ(36u, body.size());
}

TEST(JsonMemoryWriter, ToJsonString) {
    EXPECT_EQ("{}", vorn::to_json_string({}));
    // The map orders its keys, so "a" comes out before "b" although it is listed second here.
    std::map<std::string, JsonValue> m{{"b", JsonValue(int32_t{2})}, {"a", JsonValue("s\"")}};
    EXPECT_EQ(R"({"a":"s\"","b":2})", vorn::to_json_string(m));
}

TEST(JsonHttpContentReader, ReadsABodyThatIsComplete) {
    HttpBody body;
    std::string doc = "[\"" + std::string(300000, 'z') + "\",{\"k\":[1,2]}]";
    body.append(doc.data(), doc.size(), vorn::HTTPCONTENTSTATUS_COMPLETE);
    vorn::JsonHttpContentReader r(body);
    JsonValue v;
    r >> v;
    EXPECT_FALSE(r.error()) << r.error_description();
    EXPECT_EQ(300000u, v[0].to_string().size());
    EXPECT_EQ(JsonValue(int64_t{2}), v[1]["k"][1]);
}

// A producer thread filling a body, as the blocking HTTP client does.
class StreamedJsonBody : public ::testing::Test {
protected:
    void SetUp() override {
        // CONTINUE marks the body as unfinished before a reader sees it, so running out of bytes
        // means waiting for the producer and not the end of the document.
        body.status(vorn::HTTPCONTENTSTATUS_CONTINUE);
        body.attach_lock(&lock);
    }
    void TearDown() override {
        // The thread uses body through this, so it has to end before the fixture's members go;
        // destroying a std::thread that is still joinable would also terminate the process.
        if (producer.joinable()) producer.join();
    }
    void produce(std::vector<std::pair<std::string, vorn::HttpContentStatus>> pieces) {
        // The pieces are captured by value because the caller's list is gone once produce()
        // returns, while the thread still walks through it. The last piece has to carry COMPLETE
        // or ERROR, or the reader would wait for more.
        producer = std::thread([this, pieces] {
            for (const auto& p : pieces) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                body.append(p.first.data(), p.first.size(), p.second);
            }
        });
    }

    // Declared before body so that it is destroyed after it: body is given this lock's address in
    // SetUp().
    vorn::ConditionLock lock;
    HttpBody body;
    std::thread producer;
};

TEST_F(StreamedJsonBody, TokensCutBetweenAppendsAreReadWhole) {
    // The cuts fall inside a key, a string, a number and a literal. The number is the delicate
    // one: 12 at the end of a piece already looks whole, but the reader must wait for 34 and give
    // 1234.
    produce({{"{\"na", vorn::HTTPCONTENTSTATUS_CONTINUE},
             {"me\":\"sv", vorn::HTTPCONTENTSTATUS_CONTINUE},
             {"c\",\"id\":12", vorn::HTTPCONTENTSTATUS_CONTINUE},
             {"34,\"tags\":[tr", vorn::HTTPCONTENTSTATUS_CONTINUE},
             {"ue]}", vorn::HTTPCONTENTSTATUS_COMPLETE}});
    vorn::JsonHttpContentReader r(body);
    JsonValue v;
    r >> v;
    EXPECT_FALSE(r.error()) << r.error_description();
    EXPECT_EQ(JsonValue("svc"), v["name"]);
    EXPECT_EQ(JsonValue(int64_t{1234}), v["id"]);
    EXPECT_EQ(JsonValue(true), v["tags"][0]);
    EXPECT_FALSE(r.next_token());
    EXPECT_EQ(vorn::JsonToken::json_token_eof, r.current_token().type());
}

TEST_F(StreamedJsonBody, AProducerThatFailsEndsTheInput) {
    // No bytes, just the status: the reader has begun no token when the input fails, so the error
    // shows an empty CONTINUE token and the target value is left untouched.
    produce({{"", vorn::HTTPCONTENTSTATUS_ERROR}});
    vorn::JsonHttpContentReader r(body);
    JsonValue v("unchanged");
    r >> v;
    EXPECT_EQ("content stream closed prematurely got (CONTINUE ws[]) at line: 1",
              r.error_description());
    EXPECT_EQ(JsonValue("unchanged"), v);
    EXPECT_FALSE(r.next_token());
}

TEST_F(StreamedJsonBody, AFailureAfterSomeBytesEndsInTheMiddle) {
    produce({{"[1,", vorn::HTTPCONTENTSTATUS_CONTINUE}, {"", vorn::HTTPCONTENTSTATUS_ERROR}});
    vorn::JsonHttpContentReader r(body);
    std::vector<std::string> list;
    r >> list;
    // A result of 0 from find() means that the text starts with these words; the token named after
    // the bracket is not compared.
    EXPECT_EQ(0u, r.error_description().find("content stream closed prematurely got ("))
        << r.error_description();
}

TEST(JsonHttpBody, ABodyWrittenInOneThreadIsReadInAnother) {
    vorn::JsonMemoryWriter<HttpBody> w;
    std::map<std::string, JsonValue> m;
    for (int i = 0; i < 1000; ++i) m["k" + std::to_string(i)] = JsonValue(int32_t{i});
    w.object_begin();
    for (const auto& e : m) {
        w.key(e.first);
        w << e.second;
    }
    w.object_end().close();
    HttpBody body = w.json();
    JsonValue v;
    std::string error;
    std::thread reader([&] {
        vorn::JsonHttpContentReader r(body);
        r >> v;
        error = r.error_description();
    });
    // The join comes before the checks because the reader thread writes v, and reading it here
    // without the join would be a data race.
    reader.join();
    EXPECT_EQ(1000u, v.size());
    // In the map's text order "k999" is the last of the 1000 keys, so finding it shows that the
    // reader got through to the end of the body.
    EXPECT_EQ(JsonValue(int64_t{999}), v["k999"]);
}
