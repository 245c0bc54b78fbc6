// RecordServer_test: the loopback record server against a hand-written
// client on 127.0.0.1: the init message and its faults, the token and the
// Diffie-Hellman login (the client encrypts its credential with OpenSSL
// here), recording, keepalive answers, scripted sends in plain and
// compressed chunks, refused connections and the bench's stream.
// Threads: the test thread and the server's own thread.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "rt_peer_wire.h"
#include "rt_record_server.h"
#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/rt/vorn_RT_Properties.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RT_RequestRep.h"

namespace {

using rt_peer::RecordServer;

// Upper limit for a step that is expected to happen. A passing test does not wait this long.
const int RS_WAIT_MS = 2000;

struct RsBnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using RsBn = std::unique_ptr<BIGNUM, RsBnFree>;

// BN_hex2bn allocates the number because `b` is null. Text without hex digits leaves it null.
RsBn rs_hex(const std::string& text) {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, text.c_str());
    return RsBn(b);
}

// One client connection: reads frames through the peer wire's reader.
struct RsClient {
    // The socket is closed by the destructor. A failed connect shows up as a failed read or write
    // in the test.
    int fd = -1;
    // Kept for the whole connection: one read may bring several frames, and the compressed stream
    // carries on from chunk to chunk.
    rt_peer::ChunkReader reader;

    explicit RsClient(uint16_t port) : fd(rt_peer::connect_loopback(port)) {}
    ~RsClient() {
        if (fd >= 0) ::close(fd);
    }
    // False on a timeout, a closed connection or a body that does not parse. In the last case
    // `type` is already set.
    bool read_message(char* type, vorn::RT_Message* msg) {
        rt_peer::WireFrame f;
        if (!rt_peer::read_frame(fd, &reader, &f, RS_WAIT_MS)) return false;
        *type = f.type;
        return msg->deserialize(f.body.data(), static_cast<unsigned>(f.body.size())) ==
               vorn::RT_NO_ERROR;
    }
    bool send_frames(const std::string& frames) {
        return rt_peer::write_all(fd, rt_peer::plain_chunks(frames));
    }
    bool send_request(const vorn::RT_RequestRep& req) {
        return send_frames(RecordServer::frame_of(req));
    }
};

// In these tests tag 2 is the Diffie-Hellman login, with the public value as key and the encrypted
// credential as `auth`, and tag 3 is the token login, with an empty key and the token as `auth`.
vorn::RT_RequestRep rs_login_request(int tag, const std::string& key, const std::string& auth) {
    vorn::RT_RequestRep req;
    req.tag = tag;
    req.type = vorn::RT_Request::REQUEST_TYPE_LOGIN;
    req.service = "LOGIN";
    req.key = key;
    req.options = hxqrt_label;
    req.auth_token = auth;
    return req;
}

// The client's Diffie-Hellman login on the init message: its public value,
// the credential user[-serial]:password NUL, time, pad, AES-CBC encrypted
// with the leading bytes of the shared secret and the salt's IV.
vorn::RT_RequestRep rs_dh_login(const vorn::RT_Message& init, const std::string& who,
                                const std::string& password, std::string* plain) {
    // The init message carries the prime as its permissions and the server's public value as its
    // key, both as hex text.
    RsBn p = rs_hex(init.get_permissions());
    RsBn g = rs_hex(init.get(vorn::FIDS::GENERATOR).to_string());
    RsBn server = rs_hex(init.get_key());
    std::string salt = init.get(vorn::FIDS::SALT).to_string();
    BN_CTX* ctx = BN_CTX_new();
    RsBn x(BN_new()), pub(BN_new()), shared(BN_new());
    // A fresh secret exponent of exactly 256 bits, since the top bit is forced to 1.
    BN_rand(x.get(), 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_mod_exp(pub.get(), g.get(), x.get(), p.get(), ctx);
    // The server's public value to the power x. The server gets the same number from `pub` and its
    // own exponent.
    BN_mod_exp(shared.get(), server.get(), x.get(), p.get(), ctx);
    BN_CTX_free(ctx);
    // Sized without leading zero bytes, so the AES key starts at the first byte that is not zero.
    std::string secret(static_cast<size_t>(BN_num_bytes(shared.get())), '\0');
    BN_bn2bin(shared.get(), reinterpret_cast<unsigned char*>(&secret[0]));
    // The low four bits of the salt's first byte say where the 16-byte IV starts. A first byte of
    // 0x2b gives 11, so the IV is bytes 11 to 26; the largest start, 15, ends at byte 30, inside a
    // 32-byte salt.
    const auto* iv = reinterpret_cast<const unsigned char*>(salt.data() + (salt[0] & 15));

    *plain = who + ":" + password + std::string(1, '\0');
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    // Four bytes, highest first, whatever the byte order of the machine.
    for (int shift = 24; shift >= 0; shift -= 8) plain->push_back(static_cast<char>(now >> shift));
    // Between 1 and 16, not 0: 14 bytes get 2, and 16 bytes get a whole further block. The pad
    // bytes are copied from the start of the IV.
    size_t pad = 16 - plain->size() % 16;
    plain->append(reinterpret_cast<const char*>(iv), pad);

    // 1024 bits are 128 bytes and choose AES-128, 1536 bits give 192, and 2048 bits give 256.
    int bits = BN_num_bytes(p.get());  // DH size in bytes = AES key bits
    const EVP_CIPHER* cipher = bits == 128   ? EVP_aes_128_cbc()
                               : bits == 192 ? EVP_aes_192_cbc()
                                             : EVP_aes_256_cbc();
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    std::string enc(plain->size(), '\0');
    int n = 0;
    EVP_EncryptInit_ex(c, cipher, nullptr, reinterpret_cast<const unsigned char*>(secret.data()),
                       iv);
    // The text already fills whole blocks. With OpenSSL's own padding off, EncryptUpdate writes
    // all of it and no final call is needed.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(&enc[0]), &n,
                      reinterpret_cast<const unsigned char*>(plain->data()),
                      static_cast<int>(plain->size()));
    EVP_CIPHER_CTX_free(c);
    char* hex = BN_bn2hex(pub.get());
    vorn::RT_RequestRep req = rs_login_request(2, hex, enc);
    // BN_bn2hex allocated the text; the request holds its own copy by now.
    OPENSSL_free(hex);
    return req;
}

// User "ann" with serial "77" is what a client writes as "ann-77" in its credential. No token_host
// is set, so the init message names no token service unless a test adds one.
rt_peer::LoginScript rs_script(int bits) {
    rt_peer::LoginScript s;
    s.prime_bits = bits;
    s.user = "ann";
    s.serial = "77";
    s.password = "pw";
    s.token = "TOKEN-1";
    s.services = {"SVC_A", "SVC_B"};
    s.default_service = "SVC_A";
    return s;
}

// A full login per prime size: the init message is checked, the client encrypts its credential,
// and the server's record must show the same plaintext taken apart into user, serial, password and
// pad.
TEST(RecordServerLogin, DiffieHellmanLoginInEachGroup) {
    struct Case {
        int bits;
        std::string who, password;
        size_t pad;
    };
    // "ann-77:pw" NUL and the time are 14 bytes: 2 pad bytes.
    const Case cases[] = {
        {1024, "ann-77", "pw", 2}, {1536, "ann-77", "pw", 2}, {2048, "ann-77", "pw", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        RecordServer server(rs_script(c.bits));
        ASSERT_TRUE(server.start());
        RsClient client(server.port());
        char type = 0;
        vorn::RT_Message init;
        ASSERT_TRUE(client.read_message(&type, &init));
        EXPECT_EQ('R', type);
        EXPECT_EQ(0, init.get_tag());
        RsBn p = rs_hex(init.get_permissions());
        EXPECT_EQ(c.bits, BN_num_bits(p.get()));
        EXPECT_EQ("02", init.get(vorn::FIDS::GENERATOR).to_string());
        // rs_dh_login takes its IV from inside these 32 bytes.
        EXPECT_EQ(32, init.get(vorn::FIDS::SALT).size);
        EXPECT_FALSE(init.exists(vorn::FIDS::AUTH_SERVICE));

        std::string plain;
        ASSERT_TRUE(client.send_request(rs_dh_login(init, c.who, c.password, &plain)));
        vorn::RT_Message answer;
        ASSERT_TRUE(client.read_message(&type, &answer));
        EXPECT_EQ('R', type);
        EXPECT_STREQ("CONNECTED", answer.get_key());
        EXPECT_EQ(0, answer.get_error());
        // Two services and the default service, in that order.
        EXPECT_EQ(3, answer.count());
        EXPECT_EQ("SVC_A", answer.get_by_idx(0).data.to_string());
        EXPECT_EQ("SVC_B", answer.get_by_idx(1).data.to_string());
        EXPECT_EQ(vorn::FIDS::DEFAULT_SERVICE, answer.get_by_idx(2).fid);
        ASSERT_TRUE(server.wait_connected(RS_WAIT_MS));

        auto logins = server.logins();
        ASSERT_EQ(1u, logins.size());
        EXPECT_TRUE(logins[0].accepted);
        EXPECT_EQ("", logins[0].failure);
        EXPECT_FALSE(logins[0].token_login);
        // Compared with time and pad included, so a wrong key, IV or block count would show here.
        EXPECT_EQ(plain, logins[0].plain);
        EXPECT_EQ("ann", logins[0].user);
        EXPECT_EQ("77", logins[0].serial);
        EXPECT_EQ("pw", logins[0].password);
        EXPECT_EQ(c.pad, logins[0].pad);
    }
}

// Four clients log in to one server one after another, by token and by password. Refused ones
// still get a CONNECTED message, and the error in it tells them apart from the accepted one.
TEST(RecordServerLogin, RefusalsCarryTheScriptedErrorAndText) {
    rt_peer::LoginScript s = rs_script(1024);
    s.token_host = "127.0.0.1:6681";
    s.refuse_error = vorn::RT_E_ACCESS;
    s.refuse_description = "bad user";
    RecordServer server(s);
    ASSERT_TRUE(server.start());
    struct Case {
        const char* name;
        int tag;
        std::string auth;      // token login: the token
        std::string password;  // DH login: the password
        bool accepted;
        const char* failure;
    };
    // "pw12" makes the credential 16 bytes long, so the pad is a block of its own. The password is
    // wrong, but the record must still show that it was decrypted and that the pad was 16.
    const Case cases[] = {
        {"token", 3, "TOKEN-1", "", true, ""},
        {"wrong token", 3, "TOKEN-2", "", false, "wrong token"},
        {"wrong password", 2, "", "px", false, "wrong user, serial or password"},
        {"whole pad block", 2, "", "pw12", false, "wrong user, serial or password"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RsClient client(server.port());
        char type = 0;
        vorn::RT_Message init, answer;
        ASSERT_TRUE(client.read_message(&type, &init));
        EXPECT_EQ("127.0.0.1:6681", init.get(vorn::FIDS::AUTH_SERVICE).to_string());
        std::string plain;
        vorn::RT_RequestRep req = c.tag == 3 ? rs_login_request(3, "", c.auth)
                                             : rs_dh_login(init, "ann-77", c.password, &plain);
        ASSERT_TRUE(client.send_request(req));
        ASSERT_TRUE(client.read_message(&type, &answer));
        // Login records add up over the server's life, so the wait asks for one more each time.
        // After it, back() is this client's record.
        ASSERT_TRUE(server.wait_logins(++n, RS_WAIT_MS));
        EXPECT_STREQ("CONNECTED", answer.get_key());
        EXPECT_EQ(c.accepted ? 0 : vorn::RT_E_ACCESS, answer.get_error());
        EXPECT_STREQ(c.accepted ? "" : "bad user", answer.get_error_description());
        auto rec = server.logins().back();
        EXPECT_EQ(c.accepted, rec.accepted);
        EXPECT_EQ(c.failure, rec.failure);
        EXPECT_EQ(c.tag == 3, rec.token_login);
        if (c.tag == 2) {
            // "ann-77:px", NUL and the time are 14 bytes and take 2 pad bytes.
            EXPECT_EQ(c.password == "pw12" ? 16u : 2u, rec.pad);
        }
    }
}

// Each fault must change its own part of the init message and leave the rest valid. The two rows
// without a fault check prime sizes outside the three used for logins.
TEST(RecordServerLogin, InitFaults) {
    struct Case {
        rt_peer::InitFault fault;
        int bits;
        bool salt;
        int salt_len;
        bool gen;
        const char* gen_text;
        int pub;  // -1: a valid value; else 0, 1, 2 (p - 1), 3 (p)
    };
    // With a public value of 0, 1, p - 1 or p the shared secret is 0, 1 or p - 1 whatever exponent
    // the client picks, which is why a client has to turn these down.
    const Case cases[] = {
        {rt_peer::InitFault::NoSalt, 1024, false, 0, true, "02", -1},
        {rt_peer::InitFault::ShortSalt, 1024, true, 31, true, "02", -1},
        {rt_peer::InitFault::NoGenerator, 1024, true, 32, false, "", -1},
        {rt_peer::InitFault::GeneratorOne, 1024, true, 32, true, "01", -1},
        {rt_peer::InitFault::PublicZero, 1024, true, 32, true, "02", 0},
        {rt_peer::InitFault::PublicOne, 1024, true, 32, true, "02", 1},
        {rt_peer::InitFault::PublicPMinus1, 1024, true, 32, true, "02", 2},
        {rt_peer::InitFault::PublicP, 1024, true, 32, true, "02", 3},
        {rt_peer::InitFault::None, 768, true, 32, true, "02", -1},
        {rt_peer::InitFault::None, 3072, true, 32, true, "02", -1},
    };
    RecordServer server;
    ASSERT_TRUE(server.start());
    for (const Case& c : cases) {
        // Puts fault and size into one number, as two rows share a fault and many share a size:
        // fault number 4 with 1024 bits shows as 41024.
        SCOPED_TRACE(static_cast<int>(c.fault) * 10000 + c.bits);
        rt_peer::LoginScript s;
        s.prime_bits = c.bits;
        s.init_fault = c.fault;
        // Set before the client connects, so its init message follows this row.
        server.set_script(s);
        RsClient client(server.port());
        char type = 0;
        vorn::RT_Message init;
        ASSERT_TRUE(client.read_message(&type, &init));
        RsBn p = rs_hex(init.get_permissions());
        EXPECT_EQ(c.bits, BN_num_bits(p.get()));
        EXPECT_EQ(c.salt, init.exists(vorn::FIDS::SALT));
        // For a missing salt the field is expected to read as size 0.
        EXPECT_EQ(c.salt_len, init.get(vorn::FIDS::SALT).size);
        EXPECT_EQ(c.gen, init.exists(vorn::FIDS::GENERATOR));
        EXPECT_EQ(c.gen_text, init.get(vorn::FIDS::GENERATOR).to_string());
        RsBn pub = rs_hex(init.get_key());
        // p - 1, the upper bound a valid public value must stay below.
        RsBn pm1(BN_dup(p.get()));
        BN_sub_word(pm1.get(), 1);
        if (c.pub == -1) {
            EXPECT_GT(BN_cmp(pub.get(), BN_value_one()), 0);
            EXPECT_LT(BN_cmp(pub.get(), pm1.get()), 0);
        } else {
            // Indexed by the row's `pub`. Entry 0 is unused, because zero is tested by BN_is_zero.
            const BIGNUM* want[] = {nullptr, BN_value_one(), pm1.get(), p.get()};
            if (c.pub == 0)
                EXPECT_TRUE(BN_is_zero(pub.get()));
            else
                EXPECT_EQ(0, BN_cmp(pub.get(), want[c.pub]));
        }
    }
}

// Frames scripted around the init message and the login answer must go out in the same write as
// those. The number of compressed chunks the client saw shows it.
TEST(RecordServerLogin, FramesAroundTheLoginShareItsWrites) {
    rt_peer::LoginScript s = rs_script(1024);
    vorn::RT_Message ka = RecordServer::control_message("KA_REQ");
    s.before_init = {RecordServer::out_frame('C', ka)};
    // A body that is no request. The loop below reads raw frames with read_frame, so it does not
    // have to parse.
    s.after_init = {{'Q', "odd"}};
    s.before_answer = {RecordServer::out_frame('C', ka)};
    s.login_chunking = rt_peer::Chunking::Deflate;
    RecordServer server(s);
    ASSERT_TRUE(server.start());
    RsClient client(server.port());
    rt_peer::WireFrame f[3];
    for (auto& one : f)
        ASSERT_TRUE(rt_peer::read_frame(client.fd, &client.reader, &one, RS_WAIT_MS));
    EXPECT_EQ('C', f[0].type);
    EXPECT_EQ('R', f[1].type);
    EXPECT_EQ('Q', f[2].type);
    EXPECT_EQ("odd", f[2].body);
    // One write, one sync-flushed piece of the deflate stream.
    EXPECT_EQ(1u, client.reader.compressed_chunks());
    ASSERT_TRUE(client.send_request(rs_login_request(3, "", "TOKEN-1")));
    char type = 0;
    vorn::RT_Message m;
    ASSERT_TRUE(client.read_message(&type, &m));
    EXPECT_STREQ("KA_REQ", m.get_key());
    ASSERT_TRUE(client.read_message(&type, &m));
    EXPECT_STREQ("CONNECTED", m.get_key());
    // One chunk more for two messages: the keepalive request and the answer came together.
    EXPECT_EQ(2u, client.reader.compressed_chunks());
}

// A client logged in with the token.
class RecordServerSession : public ::testing::Test {
protected:
    // Declared before the client, so it is destroyed after it: the client's socket closes while
    // the server still exists.
    RecordServer server{rs_script(1024)};
    std::unique_ptr<RsClient> client;

    void SetUp() override {
        ASSERT_TRUE(server.start());
        client.reset(new RsClient(server.port()));
        char type = 0;
        vorn::RT_Message init, answer;
        // The init message and the answer are read here, so a test's first read gets what its own
        // sends caused.
        ASSERT_TRUE(client->read_message(&type, &init));
        ASSERT_TRUE(client->send_request(rs_login_request(3, "", "TOKEN-1")));
        ASSERT_TRUE(client->read_message(&type, &answer));
        ASSERT_EQ(0, answer.get_error());
        ASSERT_TRUE(server.wait_connected(RS_WAIT_MS));
    }
};

TEST_F(RecordServerSession, RecordsFramesAndAnswersKeepalive) {
    // Takes the login out of the record, since the counts below are for the two frames of this
    // test.
    server.clear_frames();
    vorn::RT_RequestRep watch;
    watch.tag = 7;
    watch.service = "SVC_A";
    watch.options = hxqrt_label;
    // Sized so that the whole frame is 5004 bytes: minus 4 for the frame's head, the fixed part of
    // the body, 5 for "SVC_A" and the options text. The frame then needs more than two chunks.
    watch.key = std::string(
        5004 - 4 - vorn::RT_RequestRep::BODY_FIXED_SIZE - 5 - std::strlen(hxqrt_label), 'k');
    vorn::RT_Message ka = RecordServer::control_message("KA_REQ");
    ka.set_permissions("ann:127.0.0.1");
    std::string frames = RecordServer::frame_of(watch) + RecordServer::frame_of('C', ka);
    ASSERT_EQ(5004u, RecordServer::frame_of(watch).size());
    // Sent as one string, so chunks are cut without regard to where a frame ends.
    ASSERT_TRUE(client->send_frames(frames));
    ASSERT_TRUE(server.wait_frames(2, RS_WAIT_MS));
    auto got = server.frames();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ('Q', got[0].type);
    EXPECT_TRUE(got[0].decoded);
    EXPECT_EQ(7, got[0].request.tag);
    EXPECT_EQ("SVC_A", got[0].request.service);
    EXPECT_EQ(RecordServer::frame_of(watch), got[0].raw);
    EXPECT_EQ('C', got[1].type);
    EXPECT_STREQ("KA_REQ", got[1].message.get_key());
    // 5004 + 4 + the KA_REQ body, cut into 2047-byte chunks.
    std::vector<uint16_t> heads = server.chunk_headers();
    ASSERT_EQ(3u, heads.size());
    EXPECT_EQ(2047, heads[0]);
    EXPECT_EQ(2047, heads[1]);
    // Two full chunks hold 4094 bytes. The third has the last 910 bytes of the watch frame and the
    // whole keepalive frame behind them.
    EXPECT_EQ(frames.size() - 4094, heads[2]);

    char type = 0;
    vorn::RT_Message resp;
    ASSERT_TRUE(client->read_message(&type, &resp));
    EXPECT_EQ('C', type);
    EXPECT_STREQ("KA_RESP", resp.get_key());
    // The answer gives back the permissions text of the request.
    EXPECT_STREQ("ann:127.0.0.1", resp.get_permissions());
    EXPECT_EQ(0, resp.count());
}

// Sends plain and compressed pieces in turn on one connection. The client must get the messages in
// the order of the calls, with the frames put together again.
TEST_F(RecordServerSession, ScriptedSendsPlainAndCompressed) {
    server.send_kill(5, "going away");
    server.send_reconnect(3);
    vorn::RT_Message image =
        RecordServer::data_message(12, "IBM", true, {{22, "101.5"}, {25, "102"}});
    vorn::RT_Message update = RecordServer::data_message(12, "IBM", false, {{22, "101.75"}});
    server.send_frames({{'R', rt_peer::message_body(image)}, {'R', rt_peer::message_body(update)}},
                       rt_peer::Chunking::Deflate);
    server.send_message(RecordServer::service_message("SERVICE_ENABLE", {"SVC_C"}),
                        rt_peer::Chunking::Deflate);
    // The length is given because a string made from the literal alone would stop at the first
    // NUL. The reader must pass over these two bytes: the next message expected is SPLIT.
    server.send_raw(std::string("\x00\x00", 2));
    std::string split = RecordServer::frame_of('R', RecordServer::control_message("SPLIT"));
    // Cuts one frame after its 6th byte: the start travels in a plain chunk and the rest in a
    // compressed one, and the reader has to join them.
    server.send_stream_bytes(split.substr(0, 6));
    server.send_stream_bytes(split.substr(6), rt_peer::Chunking::Deflate);
    server.send_message(RecordServer::control_message("TERMINATE", 9, "bye"));

    struct Want {
        char type;
        const char* key;
        int tag;
        int error;
        const char* text;
        int count;
    };
    const Want want[] = {
        {'C', "KILL", 0, 5, "going away", 0}, {'C', "RECONNECT", 0, 3, "", 0},
        {'R', "IBM", 12, 0, "", 2},           {'R', "IBM", 12, 0, "", 1},
        {'R', "SERVICE_ENABLE", 0, 0, "", 1}, {'R', "SPLIT", 0, 0, "", 0},
        {'R', "TERMINATE", 0, 9, "bye", 0},
    };
    for (const Want& w : want) {
        SCOPED_TRACE(w.key);
        char type = 0;
        vorn::RT_Message m;
        ASSERT_TRUE(client->read_message(&type, &m));
        EXPECT_EQ(w.type, type);
        EXPECT_STREQ(w.key, m.get_key());
        EXPECT_EQ(w.tag, m.get_tag());
        EXPECT_EQ(w.error, m.get_error());
        EXPECT_STREQ(w.text, m.get_error_description());
        EXPECT_EQ(w.count, m.count());
    }
    // The two IBM frames share one, SERVICE_ENABLE is the second, and the end of SPLIT is the
    // third.
    EXPECT_EQ(3u, client->reader.compressed_chunks());
}

// Streams 300 frames plain and then 300 compressed over the same connection, so the second round
// also checks that a stream can be started again.
TEST_F(RecordServerSession, StreamsStampedUpdates) {
    for (rt_peer::Chunking how : {rt_peer::Chunking::Plain, rt_peer::Chunking::Deflate}) {
        SCOPED_TRACE(static_cast<int>(how));
        rt_peer::StreamSettings st;
        st.chunking = how;
        st.frames = 300;
        server.start_stream(st);
        int64_t last = 0;
        for (int i = 0; i < 300; ++i) {
            char type = 0;
            vorn::RT_Message m;
            ASSERT_TRUE(client->read_message(&type, &m));
            ASSERT_EQ('R', type);
            ASSERT_EQ(RecordServer::STREAM_FIELDS, m.count());
            EXPECT_TRUE(m.is_update());
            int64_t t = RecordServer::stream_frame_time(m);
            // Equal times are allowed, as two frames may be stamped within one tick of the clock.
            EXPECT_GE(t, last);
            last = t;
        }
        // 300 after the second round too, so the count starts afresh with each stream.
        EXPECT_EQ(300u, server.frames_streamed());
    }
}

TEST(RecordServerConnections, SkippedLoginStreamsAtOnce) {
    rt_peer::LoginScript s;
    s.init_mode = rt_peer::InitMode::Skip;
    RecordServer server(s);
    ASSERT_TRUE(server.start());
    RsClient client(server.port());
    // With the init message skipped, connecting is enough to count as connected. No login is sent.
    ASSERT_TRUE(server.wait_connected(RS_WAIT_MS));
    rt_peer::StreamSettings st;
    st.frames = 3;
    server.start_stream(st);
    for (int i = 0; i < 3; ++i) {
        char type = 0;
        vorn::RT_Message m;
        ASSERT_TRUE(client.read_message(&type, &m));
        EXPECT_STREQ("STREAM.KEY", m.get_key());
    }
    EXPECT_TRUE(server.logins().empty());
}

// The server stays silent or closes, before the init message or after the login. The client tells
// the two apart by its next read: 0 for closed, -1 for nothing within the time.
TEST(RecordServerConnections, SilenceAndClosing) {
    struct Case {
        const char* name;
        rt_peer::InitMode init;
        rt_peer::AnswerMode answer;
        bool init_arrives;
        ssize_t after_login;  // the next read: 0 closed, -1 nothing within 200 ms
    };
    const Case cases[] = {
        {"init silent", rt_peer::InitMode::Silent, rt_peer::AnswerMode::Check, false, -1},
        {"init close", rt_peer::InitMode::Close, rt_peer::AnswerMode::Check, false, 0},
        {"answer silent", rt_peer::InitMode::Send, rt_peer::AnswerMode::Silent, true, -1},
        {"answer close", rt_peer::InitMode::Send, rt_peer::AnswerMode::Close, true, 0},
    };
    RecordServer server;
    ASSERT_TRUE(server.start());
    // Counts the rows that send a login. The server records a login even when it gives no answer.
    int logins = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The login data are right, so a missing answer comes from the mode and not from a
        // refusal.
        rt_peer::LoginScript s = rs_script(1024);
        s.init_mode = c.init;
        s.answer_mode = c.answer;
        server.set_script(s);
        RsClient client(server.port());
        if (c.init_arrives) {
            char type = 0;
            vorn::RT_Message init;
            ASSERT_TRUE(client.read_message(&type, &init));
            ASSERT_TRUE(client.send_request(rs_login_request(3, "", "TOKEN-1")));
            ASSERT_TRUE(server.wait_logins(++logins, RS_WAIT_MS));
        }
        char buf[16];
        // A silent row waits out the whole 200 ms, which is why the limit is shorter here than
        // elsewhere.
        EXPECT_EQ(c.after_login, rt_peer::read_some(client.fd, buf, sizeof buf, 200));
    }
}

TEST(RecordServerConnections, RefusesAndReplaces) {
    RecordServer server;
    ASSERT_TRUE(server.start());
    server.refuse_connections(1);
    char buf[16];
    RsClient refused(server.port());
    // The connect itself succeeds; the refusal shows as an end of stream with no bytes before it.
    EXPECT_EQ(0, rt_peer::read_some(refused.fd, buf, sizeof buf, RS_WAIT_MS));
    RsClient first(server.port());
    // The refused connection counts as the first, so this client is the second and the next one
    // the third.
    ASSERT_TRUE(server.wait_connections(2, RS_WAIT_MS));
    RsClient second(server.port());
    ASSERT_TRUE(server.wait_connections(3, RS_WAIT_MS));
    // The first client loses its connection once the second one is taken.
    ssize_t n = 0;
    // Reads away what was sent to the first client, such as its init message, until the end of the
    // stream shows.
    do {
        n = rt_peer::read_some(first.fd, buf, sizeof buf, RS_WAIT_MS);
    } while (n > 0);
    EXPECT_EQ(0, n);
    // Closes the second client's connection, the one the server holds now.
    server.close_connection();
    EXPECT_TRUE(server.wait_disconnected(RS_WAIT_MS));
}

}  // namespace
