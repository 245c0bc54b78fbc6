// Feeds one input to the JSON reader, the value tree and a bound record.
// The first byte gives the number of piece sizes that follow it (0 to 7);
// the rest is the document, cut into pieces of those sizes in turn, so
// tokens are split across refills wherever the input says. Checks: the
// pieces give the same tokens as the whole document, the same value tree,
// and a tree written out reads back without error.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qv_json_chunk_reader.h"
#include "vorn/json/vorn_JsonSerializable.h"
#include "vorn/json/vorn_JsonValue.h"

namespace {

std::vector<std::string> cut(const std::string& doc, const std::vector<size_t>& sizes) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    size_t i = 0;
    bool any = false;
    for (size_t s : sizes) any = any || s != 0;
    while (any && pos < doc.size()) {
        size_t n = sizes[i++ % sizes.size()];
        pieces.push_back(doc.substr(pos, n));
        pos += n;
    }
    pieces.push_back(pos < doc.size() ? doc.substr(pos) : std::string());
    return pieces;
}

// Every token, then the end of the document or the error message without
// the input it quotes, which depends on where the input was cut.
std::string comparable_trace(vorn::JsonReader& r) {
    std::ostringstream os;
    while (r.next_token()) os << r.current_token() << "\n";
    if (!r.error()) {
        os << r.current_token();
        return os.str();
    }
    std::string m = r.error_description();
    os << "ERROR " << m.substr(0, std::min(m.find(" - ...|"), m.find(" got (")));
    return os.str();
}

// One writer, reset for each document, serves every run: setting up a
// writer's 256 KiB buffer took most of a run's time.
std::string write(const vorn::JsonValue& v) {
    static std::ostringstream os;
    static vorn::JsonStreamWriter w(os);
    os.str(std::string());
    w.reset();
    w << v;
    w.close();
    if (w.error()) __builtin_trap();  // a tree always writes a complete document
    return os.str();
}

struct Record : vorn::JsonSerializable {
    std::string name;
    long id = 0;
    unsigned short port = 0;
    std::vector<std::string> tags;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> groups;
    Record() {
        bind("name", name)
            .bind("id", id)
            .bind("port", port)
            .bind("tags", tags)
            .bind("groups", groups);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t n = data[0] % 8;
    if (size < 1 + n) return 0;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < n; ++i) sizes.push_back(data[1 + i] % 32);
    std::string doc(reinterpret_cast<const char*>(data) + 1 + n, size - 1 - n);
    if (sizes.empty()) sizes.push_back(1 + doc.size() % 7);
    std::vector<std::string> pieces = cut(doc, sizes);

    for (bool comments : {false, true}) {
        vorn::JsonMemoryReader whole(doc.data(), doc.size());
        whole.comment_tokens(comments);
        qv_test::JsonChunkReader split(pieces);
        split.comment_tokens(comments);
        if (comparable_trace(whole) != comparable_trace(split)) __builtin_trap();
    }

    vorn::JsonMemoryReader whole(doc.data(), doc.size());
    vorn::JsonValue a;
    whole >> a;
    qv_test::JsonChunkReader split(pieces);
    vorn::JsonValue b;
    split >> b;
    if (whole.error() != split.error()) __builtin_trap();
    if (!whole.error()) {
        if (write(a) != write(b)) __builtin_trap();
        std::string text = write(a);
        vorn::JsonMemoryReader again(text.data(), text.size());
        vorn::JsonValue c;
        again >> c;
        if (again.error()) __builtin_trap();
        (void)a.to_int64();
        (void)a.to_string();
        (void)(a < b);
        vorn::JsonValue merged = b;
        merged.merge(a);
    }

    Record record;
    qv_test::JsonChunkReader record_reader(pieces);
    record_reader >> record;
    return 0;
}
