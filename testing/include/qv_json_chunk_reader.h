// A JSON reader over a list of input pieces, one piece per refill, so tests
// and fuzz targets can cut a document anywhere; the last piece ends the
// input. Pieces are copied into exact-size buffers, so any read past a
// window's end is caught by the address sanitizer.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vorn/json/vorn_JsonReader.h"

namespace qv_test {

class JsonChunkReader : public vorn::JsonReader {
public:
    explicit JsonChunkReader(const std::vector<std::string>& pieces) {
        for (const std::string& p : pieces) {
            std::unique_ptr<char[]> b(new char[p.size() ? p.size() : 1]);
            p.copy(b.get(), p.size());
            m_pieces.emplace_back(std::move(b), p.size());
        }
    }
    int refills = 0;

protected:
    void underflow() override {
        ++refills;
        if (m_next == m_pieces.size()) {
            set_buffer(nullptr, nullptr, true);
            return;
        }
        auto& p = m_pieces[m_next++];
        set_buffer(p.first.get(), p.first.get() + p.second, m_next == m_pieces.size());
    }

private:
    std::vector<std::pair<std::unique_ptr<char[]>, size_t>> m_pieces;
    size_t m_next = 0;
};

// Every token the reader delivers, printed one per line, then the final
// token (end of document or the error).
inline std::string json_token_trace(vorn::JsonReader& r) {
    std::ostringstream os;
    while (r.next_token()) os << r.current_token() << "\n";
    os << r.current_token();
    return os.str();
}

// The document cut at the given offsets.
inline std::vector<std::string> json_cut(const std::string& doc, std::vector<size_t> cuts) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t c : cuts) {
        if (c < from || c > doc.size()) continue;
        out.push_back(doc.substr(from, c - from));
        from = c;
    }
    out.push_back(doc.substr(from));
    return out;
}

}  // namespace qv_test
