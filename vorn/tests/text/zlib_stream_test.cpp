// Zlib stream wrappers: round trips, header detection, block feeding, the
// sync-flushed gzip output, and refusal of corrupt or truncated input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_DynBuffer.h"
#include "vorn/text/vorn_Zlib.h"

namespace {

std::string str(const vorn::DynBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A complete, finished stream made by zlib itself: window bits 31 gzip,
// 15 zlib, -15 raw.
std::string compress_with(const std::string& in, int window_bits) {
    z_stream s{};
    EXPECT_EQ(Z_OK, deflateInit2(&s, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY));
    std::string out(deflateBound(&s, in.size()) + 32, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(&out[0]);
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&s, Z_FINISH));
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string sample_text() {
    std::string s;
    for (int i = 0; i < 300; ++i)
        s += "line " + std::to_string(i * 7919 % 1000) + " of sample text\n";
    return s;
}

class ZlibStream : public ::testing::Test {
protected:
    qv_test::LogCapture capture{vorn::VORN_LOG_ERROR};
    std::vector<std::string>& logged = capture.lines();
};

}  // namespace

TEST_F(ZlibStream, DeflateThenInflateGivesHelloBack) {
    vorn::DynBuffer z(512), out(512);
    ASSERT_EQ(0, vorn::zlib_deflate("hello", 5, z));
    ASSERT_EQ(0, vorn::zlib_inflate(z.data(), static_cast<unsigned>(z.size()), out, false));
    EXPECT_EQ("hello", str(out));

    // An empty input still makes a whole (header and sync-flush) stream.
    vorn::DynBuffer ez(512), eout(512);
    ASSERT_EQ(0, vorn::zlib_deflate("", 0, ez));
    EXPECT_EQ(0, vorn::zlib_inflate(ez.data(), static_cast<unsigned>(ez.size()), eout, false));
    EXPECT_TRUE(eout.empty());
    EXPECT_TRUE(logged.empty());
}

TEST_F(ZlibStream, GzipInputAsRawDataIsDataErrorLoggedTwice) {
    vorn::DynBuffer z(512), out(512);
    ASSERT_EQ(0, vorn::zlib_deflate("hello", 5, z));
    EXPECT_EQ(Z_DATA_ERROR,
              vorn::zlib_inflate(z.data(), static_cast<unsigned>(z.size()), out, true));
    ASSERT_EQ(2u, logged.size());
    EXPECT_EQ(0u, logged[0].rfind("inflate failed; e: -3, desc: ", 0)) << logged[0];
    EXPECT_GT(logged[0].size(), std::string("inflate failed; e: -3, desc: ").size());
    EXPECT_EQ("zlib_inflate's inflate() failed; e: -3", logged[1]);

    // Nothing is logged when ERROR is filtered out.
    logged.clear();
    vorn::Logger::log_level(vorn::VORN_LOG_PANIC);
    EXPECT_EQ(Z_DATA_ERROR,
              vorn::zlib_inflate(z.data(), static_cast<unsigned>(z.size()), out, true));
    EXPECT_TRUE(logged.empty());
}

TEST_F(ZlibStream, DetectsZlibAndGzipHeadersAndReadsRawData) {
    const std::string text = sample_text();
    struct Case {
        int window_bits;
        bool noheader;
    } cases[] = {{15, false}, {31, false}, {-15, true}};
    for (const Case& c : cases) {
        const std::string z = compress_with(text, c.window_bits);
        vorn::DynBuffer once(512);
        EXPECT_EQ(0,
                  vorn::zlib_inflate(z.data(), static_cast<unsigned>(z.size()), once, c.noheader))
            << c.window_bits;
        EXPECT_EQ(text, str(once)) << c.window_bits;

        vorn::ZlibStreamInflate strm;
        ASSERT_EQ(Z_OK, strm.initialize(c.noheader));
        vorn::DynBuffer blocks(512);
        EXPECT_EQ(0, strm.inflate(z.data(), static_cast<unsigned>(z.size()), blocks));
        EXPECT_EQ(0, strm.cleanup());
        EXPECT_EQ(text, str(blocks)) << c.window_bits;
    }
    EXPECT_TRUE(logged.empty());
}

TEST_F(ZlibStream, TwoBlocksAtAnySplitGiveTheSameOutputAsOne) {
    const std::string text = sample_text().substr(0, 600);
    const std::string z = compress_with(text, 31);
    for (size_t cut = 0; cut <= z.size(); ++cut) {
        vorn::ZlibStreamInflate strm;
        ASSERT_EQ(Z_OK, strm.initialize(false));
        vorn::DynBuffer out(512);
        ASSERT_EQ(0, strm.inflate(z.data(), static_cast<unsigned>(cut), out)) << cut;
        ASSERT_EQ(0, strm.inflate(z.data() + cut, static_cast<unsigned>(z.size() - cut), out))
            << cut;
        EXPECT_EQ(0, strm.cleanup()) << cut;
        ASSERT_EQ(text, str(out)) << cut;
    }
}

TEST_F(ZlibStream, EmptyBlockLeavesOutputUnchanged) {
    vorn::ZlibStreamInflate strm;
    ASSERT_EQ(Z_OK, strm.initialize(false));
    vorn::DynBuffer out(512);
    out.append("abc", 3);
    EXPECT_EQ(0, strm.inflate(nullptr, 0, out));
    EXPECT_EQ("abc", str(out));
    EXPECT_EQ(0, strm.cleanup());
    // The one-shot form of no input, either header mode.
    for (bool noheader : {false, true}) {
        EXPECT_EQ(0, vorn::zlib_inflate(nullptr, 0, out, noheader)) << noheader;
        EXPECT_EQ("abc", str(out));
    }
    EXPECT_TRUE(logged.empty());
}

TEST_F(ZlibStream, DeflateBlocksAreGzipWithSyncFlushMarkers) {
    vorn::ZlibStreamDeflate def;
    ASSERT_EQ(Z_OK, def.initialize());
    vorn::ZlibStreamInflate inf;
    ASSERT_EQ(Z_OK, inf.initialize(false));

    const std::string text = sample_text();
    const size_t sizes[] = {1, 20, 100, 5000};
    std::string sent;
    vorn::DynBuffer decoded(512);
    size_t pos = 0;
    bool first = true;
    for (size_t n : sizes) {
        vorn::DynBuffer block(512);
        ASSERT_EQ(0, def.deflate(text.data() + pos, static_cast<unsigned>(n), block));
        const std::string b = str(block);
        ASSERT_GE(b.size(), 4u);
        if (first) {
            EXPECT_EQ(std::string("\x1f\x8b", 2), b.substr(0, 2));
        }
        EXPECT_EQ(std::string("\x00\x00\xff\xff", 4), b.substr(b.size() - 4)) << n;
        // Each block decodes on its own as soon as it arrives.
        ASSERT_EQ(0, inf.inflate(b.data(), static_cast<unsigned>(b.size()), decoded));
        sent.append(text, pos, n);
        EXPECT_EQ(sent, str(decoded)) << n;
        pos += n;
        first = false;
    }
    EXPECT_EQ(0, def.cleanup());
    EXPECT_EQ(0, def.cleanup());  // not initialized any more
    EXPECT_EQ(0, inf.cleanup());
    // A finished stream can start again.
    ASSERT_EQ(Z_OK, def.initialize());
    vorn::DynBuffer again(512);
    ASSERT_EQ(0, def.deflate("x", 1, again));
    EXPECT_EQ(std::string("\x1f\x8b", 2), str(again).substr(0, 2));
    EXPECT_EQ(0, def.cleanup());
}

TEST_F(ZlibStream, LargeBlocksRoundTripThroughManyOutputChunks) {
    // Zeros compress about a thousand to one, so each inflate call fills its
    // chunk (8 × input) many times over.
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
    vorn::DynBuffer z(512), out(512);
    ASSERT_EQ(0, vorn::zlib_deflate(big.data(), static_cast<unsigned>(big.size()), z));
    ASSERT_LT(z.size(), big.size() / 100);
    ASSERT_EQ(0, vorn::zlib_inflate(z.data(), static_cast<unsigned>(z.size()), out, false));
    EXPECT_TRUE(str(out) == big);

    vorn::ZlibDecompressor dec;
    ASSERT_EQ(0, dec.decompress(z.data(), z.size()));
    EXPECT_TRUE(str(dec.data()) == big);
}

TEST_F(ZlibStream, DecompressorStopsAtEndOfMemberAndIgnoresExtraBytes) {
    const std::string text = sample_text();
    const std::string z = compress_with(text, 31) + "trailing junk";
    vorn::ZlibDecompressor dec;
    EXPECT_EQ(0, dec.decompress(z.data(), z.size()));
    EXPECT_EQ(text, str(dec.data()));
    EXPECT_EQ(0, dec.decompress("more", 4));
    EXPECT_EQ(text, str(dec.data()));
    EXPECT_EQ(0, dec.decompress(nullptr, 0));
}

TEST_F(ZlibStream, DecompressorFedByteByByteAndConsumedAsItGoes) {
    const std::string text = sample_text();
    const std::string z = compress_with(text, 15);
    vorn::ZlibDecompressor dec;
    std::string got;
    for (char ch : z) {
        ASSERT_EQ(0, dec.decompress(&ch, 1));
        got += str(dec.data());
        dec.data().erase(dec.data().size());
    }
    EXPECT_EQ(text, got);
}

// The one-shot inflate refuses every cut of a finished stream but two: no
// input at all, and a cut right after the header, which looks like an empty
// sync-flushed stream cut at its first block boundary. Both pass with no
// output. The block stream keeps a cut pending, and its cleanup gives
// inflateEnd's result.
TEST_F(ZlibStream, OneShotInflateRefusesATruncatedStream) {
    const std::string text = sample_text().substr(0, 400);
    struct Case {
        int window_bits;
        bool noheader;
        size_t header;
    } cases[] = {{15, false, 2}, {31, false, 10}, {-15, true, 0}};
    for (const Case& c : cases) {
        const std::string z = compress_with(text, c.window_bits);
        for (size_t len = 0; len < z.size(); ++len) {
            vorn::DynBuffer out(512);
            logged.clear();
            const int rc =
                vorn::zlib_inflate(z.data(), static_cast<unsigned>(len), out, c.noheader);
            const std::vector<std::string> oneshot_log = logged;
            vorn::ZlibStreamInflate strm;
            ASSERT_EQ(Z_OK, strm.initialize(c.noheader));
            vorn::DynBuffer partial(512);
            ASSERT_EQ(0, strm.inflate(z.data(), static_cast<unsigned>(len), partial));
            EXPECT_EQ(0, strm.cleanup()) << c.window_bits << " at " << len;
            if (len == 0 || len == c.header) {
                EXPECT_EQ(0, rc) << c.window_bits << " at " << len;
                EXPECT_TRUE(oneshot_log.empty());
                EXPECT_TRUE(out.empty());
                continue;
            }
            ASSERT_EQ(Z_DATA_ERROR, rc) << c.window_bits << " at " << len;
            EXPECT_EQ((std::vector<std::string>{
                          "inflate failed; e: -3, desc: truncated compressed stream",
                          "zlib_inflate's inflate() failed; e: -3"}),
                      oneshot_log);
        }
    }
}

TEST_F(ZlibStream, TruncatedSyncFlushedBlockNeverPassesWithPartialData) {
    // A sync-flushed stream has no trailer: a cut is only detectable inside a
    // block, and a cut between blocks leaves whole blocks only.
    vorn::DynBuffer z(512);
    const std::string text = sample_text();
    ASSERT_EQ(0, vorn::zlib_deflate(text.data(), static_cast<unsigned>(text.size()), z));
    int refused = 0;
    for (size_t len = 0; len < z.size(); ++len) {
        vorn::DynBuffer out(512);
        int rc = vorn::zlib_inflate(z.data(), static_cast<unsigned>(len), out, false);
        if (rc == 0) {
            EXPECT_TRUE(out.empty() || str(out) == text) << len;
        } else {
            ++refused;
        }
    }
    EXPECT_GE(refused, static_cast<int>(z.size()) - 8);
}

TEST_F(ZlibStream, CorruptStreamsAreErrors) {
    const std::string text = sample_text();
    std::string gz = compress_with(text, 31);
    std::string bad_crc = gz;
    bad_crc[bad_crc.size() - 6] ^= 0x01;  // CRC-32 of the gzip trailer
    std::string bad_len = gz;
    bad_len[bad_len.size() - 1] ^= 0x01;  // ISIZE of the gzip trailer
    std::string bad_adler = compress_with(text, 15);
    bad_adler[bad_adler.size() - 1] ^= 0x01;
    std::string bad_magic = gz;
    bad_magic[1] = 0x00;
    std::string bad_block = compress_with(text, 15);
    bad_block[2] = static_cast<char>(0xff);  // block type 3 is reserved
    for (const std::string* input : {&bad_crc, &bad_len, &bad_adler, &bad_magic, &bad_block}) {
        vorn::DynBuffer out(512);
        EXPECT_EQ(
            Z_DATA_ERROR,
            vorn::zlib_inflate(input->data(), static_cast<unsigned>(input->size()), out, false));
        vorn::ZlibDecompressor dec;
        EXPECT_EQ(Z_DATA_ERROR, dec.decompress(input->data(), input->size()));
        // The stream stays failed.
        EXPECT_EQ(Z_DATA_ERROR, dec.decompress(input->data(), input->size()));
    }
}

TEST_F(ZlibStream, PresetDictionaryIsRefusedWithoutHanging) {
    z_stream s{};
    ASSERT_EQ(Z_OK, deflateInit(&s, 6));
    ASSERT_EQ(Z_OK, deflateSetDictionary(&s, reinterpret_cast<const Bytef*>("dict"), 4));
    unsigned char buf[64];
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>("dictdict"));
    s.avail_in = 8;
    s.next_out = buf;
    s.avail_out = sizeof(buf);
    ASSERT_EQ(Z_STREAM_END, deflate(&s, Z_FINISH));
    const size_t n = s.total_out;
    deflateEnd(&s);

    vorn::DynBuffer out(512);
    logged.clear();
    EXPECT_EQ(Z_DATA_ERROR, vorn::zlib_inflate(buf, static_cast<unsigned>(n), out, false));
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ("inflate failed; e: -3, desc: need dictionary", logged[0]);
    vorn::ZlibDecompressor dec;
    EXPECT_EQ(Z_DATA_ERROR, dec.decompress(buf, n));
    EXPECT_EQ(0u, dec.data().size());
}

TEST_F(ZlibStream, GzipExtraFieldLargerThanTheInputIsRefused) {
    // FLG.FEXTRA with XLEN 65535, but only a few bytes follow.
    std::string hdr("\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\x03\xff\xff", 12);
    std::string input = hdr + "short extra";
    vorn::DynBuffer out(512);
    EXPECT_EQ(Z_DATA_ERROR,
              vorn::zlib_inflate(input.data(), static_cast<unsigned>(input.size()), out, false));
    EXPECT_EQ(0u, out.size());
    vorn::ZlibStreamInflate strm;
    ASSERT_EQ(Z_OK, strm.initialize(false));
    EXPECT_EQ(0, strm.inflate(input.data(), static_cast<unsigned>(input.size()), out));
    EXPECT_EQ(0u, out.size());
    EXPECT_EQ(0, strm.cleanup());  // the rest of the field may still come

    // A large extra field that is really there is skipped.
    const std::string text = sample_text();
    std::string gz = compress_with(text, 31);
    std::string extra(60000, 'e');
    std::string with_extra = gz.substr(0, 10) + std::string("\x60\xea", 2) + extra + gz.substr(10);
    with_extra[3] = 0x04;
    vorn::DynBuffer ok(512);
    EXPECT_EQ(0, vorn::zlib_inflate(with_extra.data(), static_cast<unsigned>(with_extra.size()), ok,
                                    false));
    EXPECT_EQ(text, str(ok));
}

// Input that lies in the output buffer is read as if it had been copied
// first, however much the output grows.
TEST_F(ZlibStream, InputHeldInTheOutputBuffer) {
    const std::string text = sample_text();
    const std::string z = compress_with(text, 31);

    vorn::DynBuffer in_place(16);
    in_place.append(z);
    ASSERT_EQ(0, vorn::zlib_inflate(in_place.data(), static_cast<unsigned>(in_place.size()),
                                    in_place, false));
    EXPECT_EQ(z + text, str(in_place));

    vorn::DynBuffer deflated(16);
    deflated.append(text);
    ASSERT_EQ(
        0, vorn::zlib_deflate(deflated.data(), static_cast<unsigned>(deflated.size()), deflated));
    vorn::DynBuffer back(16);
    const std::string tail = str(deflated).substr(text.size());
    ASSERT_EQ(0, vorn::zlib_inflate(tail.data(), static_cast<unsigned>(tail.size()), back, false));
    EXPECT_EQ(text, str(back));

    vorn::ZlibDecompressor dec;
    dec.data().append(z);
    ASSERT_EQ(0, dec.decompress(dec.data().data(), dec.data().size()));
    EXPECT_EQ(z + text, str(dec.data()));
    EXPECT_TRUE(logged.empty());
}

namespace {

// Pieces of one zlib-format stream (default window), each sync-flushed, as
// a record server compresses a connection; the last one finished when asked.
std::vector<std::string> sync_flushed_pieces(const std::vector<std::string>& texts,
                                             bool finish_last) {
    z_stream s{};
    EXPECT_EQ(Z_OK, deflateInit(&s, Z_DEFAULT_COMPRESSION));
    std::vector<std::string> pieces;
    for (size_t i = 0; i < texts.size(); ++i) {
        const bool finish = finish_last && i + 1 == texts.size();
        std::string out(deflateBound(&s, texts[i].size()) + 64, '\0');
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(texts[i].data()));
        s.avail_in = static_cast<uInt>(texts[i].size());
        s.next_out = reinterpret_cast<Bytef*>(&out[0]);
        s.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(finish ? Z_STREAM_END : Z_OK, deflate(&s, finish ? Z_FINISH : Z_SYNC_FLUSH));
        out.resize(out.size() - s.avail_out);
        pieces.push_back(out);
    }
    deflateEnd(&s);
    return pieces;
}

// A stream set up as the record consumer sets up its connection's.
struct CallerStream {
    z_stream s{};
    CallerStream() { EXPECT_EQ(Z_OK, inflateInit(&s)); }
    ~CallerStream() { inflateEnd(&s); }
};

int inflate_piece_into(CallerStream& strm, const std::string& piece, vorn::DynBuffer& out) {
    return vorn::zlib_inflate(&strm.s, piece.data(), static_cast<unsigned>(piece.size()), out);
}

}  // namespace

// The caller's stream, one piece at a time: each piece's output is appended
// to what the buffer holds, in as many steps of eight times the piece as it
// takes; an empty piece adds nothing.
TEST_F(ZlibStream, CallerStreamPiecesAppendTheirOutput) {
    const std::string first(5000, 'a');  // far more than eight times its piece
    const std::string second = sample_text();
    const std::vector<std::string> pieces = sync_flushed_pieces({first, second}, false);
    ASSERT_LT(pieces[0].size() * 8, first.size());
    CallerStream strm;
    vorn::DynBuffer out(16);
    out.append("kept:", 5);
    EXPECT_EQ(0, inflate_piece_into(strm, pieces[0], out));
    EXPECT_EQ("kept:" + first, str(out));
    EXPECT_EQ(0, vorn::zlib_inflate(&strm.s, pieces[1].data(), 0, out));
    EXPECT_EQ("kept:" + first, str(out));
    // A piece held in the output buffer itself.
    const size_t at = out.size();
    out.append(pieces[1]);
    EXPECT_EQ(0, vorn::zlib_inflate(&strm.s, out.data() + at,
                                    static_cast<unsigned>(pieces[1].size()), out));
    EXPECT_EQ("kept:" + first + pieces[1] + second, str(out));
    EXPECT_TRUE(logged.empty());
}

// A failure (zlib's error, or the end of the stream, which a connection's
// stream never reaches) is logged with zlib's code and message and returned,
// and the buffer is left as it was, output of the failed piece included.
TEST_F(ZlibStream, CallerStreamFailuresLeaveTheBufferAsItWas) {
    struct Case {
        const char* name;
        std::string piece;
        int rc;
        const char* line;
    };
    const std::string text = sample_text();
    // A stored block of "abc", then a block of the reserved type 3.
    const std::string bad_block(
        "\x78\x01\x00\x03\x00\xfc\xff"
        "abc\x06",
        11);
    const Case cases[] = {
        {"not a zlib stream", "\xff\xff\xff", Z_DATA_ERROR,
         "inflate failed; e: -3, desc: incorrect header check"},
        {"output, then a bad block", bad_block, Z_DATA_ERROR,
         "inflate failed; e: -3, desc: invalid block type"},
        {"the end of the stream", sync_flushed_pieces({text}, true)[0], Z_STREAM_END,
         "inflate failed; e: 1, desc: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        CallerStream strm;
        vorn::DynBuffer out(16);
        out.append("kept", 4);
        EXPECT_EQ(c.rc, inflate_piece_into(strm, c.piece, out));
        EXPECT_EQ("kept", str(out));
        EXPECT_EQ(std::vector<std::string>{c.line}, logged);
    }
}
