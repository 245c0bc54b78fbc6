// rt_record_server: a loopback record server for the consumer connection's
// tests and benchmark. It accepts on 127.0.0.1 (ephemeral port), one client
// at a time (a new connection replaces the old one), and by default:
//   1. sends the init message ('R' frame): key = its Diffie-Hellman public
//      value in hex, permissions = the MODP prime in hex (OpenSSL's built-in
//      RFC 2409/3526 primes), 9008 = generator "02", 9009 = 32 salt bytes,
//      8998 = the token host when one is set;
//   2. reads the login request ('Q' frame): tag 3 is a token login (its auth
//      text must equal the expected token), tag 2 a Diffie-Hellman login (the
//      auth text is decrypted with AES-CBC, key = leading 16/24/32 bytes of
//      the shared secret, IV = 16 salt bytes at offset salt[0] & 15, and its
//      layout user[-serial]:password NUL, 4-byte time, pad = leading IV bytes
//      is checked against the expected credentials);
//   3. answers with an 'R' frame "CONNECTED" (error 0, 9000 per service,
//      9010 the default service) or the refusal's error and description;
//   4. records every other frame the client sends (before the login
//      request too) and answers KA_REQ with KA_RESP (also during the
//      login), while the test scripts what it sends.
// Chunks, frames and deflate come from rt_peer_wire.h; the cryptography is
// written here on OpenSSL; message and request bodies use the framework's
// codecs.
//
// Threads: one server thread per RecordServer (accept, read, write, stream),
// started by start() and joined by stop() or the destructor, which wakes it
// through a self-pipe. Every public member may be called from any thread;
// scripted sends are queued and written by the server thread in order.
// Must not: listen anywhere but 127.0.0.1, block the test without a time
// limit, or use the consumer connection's own code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_RequestRep.h"

namespace rt_peer {

// How scripted frames are cut into chunks.
enum class Chunking {
    Plain,    // plain chunks of at most 2047 bytes
    Deflate,  // the connection's deflate stream, Z_SYNC_FLUSH, compressed chunks
};

// One scripted frame: a type byte and a body.
struct OutFrame {
    char type = 'R';
    std::string body;
};

// Ways to spoil the init message, for the login's refusal paths.
enum class InitFault {
    None,
    NoSalt,         // field 9009 left out
    ShortSalt,      // 31 salt bytes
    NoGenerator,    // field 9008 left out
    GeneratorOne,   // generator "01"
    PublicZero,     // server public value 0
    PublicOne,      // server public value 1
    PublicPMinus1,  // server public value p - 1
    PublicP,        // server public value p
};

// What the server does at each step of a login.
enum class InitMode {
    Send,    // the init message (with the fault, if any)
    Silent,  // nothing: the client waits for its time limit
    Close,   // close the connection at once
    Skip,    // no init message and no login: the client counts as logged
             // in at once (for the bench's raw reader)
};

enum class AnswerMode {
    Check,   // check the request and answer CONNECTED or the refusal
    Refuse,  // answer with refuse_error / refuse_description, unchecked
    Silent,  // read the request, answer nothing
    Close,   // read the request, then close the connection
};

// The login script; the server copies it when a connection is accepted.
struct LoginScript {
    // MODP prime size: 1024, 1536 or 2048 for a valid login; 768, 3072,
    // 4096 (also built in) for a bad prime size.
    int prime_bits = 1024;
    InitFault init_fault = InitFault::None;
    InitMode init_mode = InitMode::Send;
    // Bytes after the hex digits of the generator, prime and public-key
    // texts (a NUL, a line feed, ...), which a reader of the leading digits
    // passes over.
    std::string dh_text_tail;
    // Field 8998; left out when empty.
    std::string token_host;
    // Frames sent in the same write as the init message, before and after it
    // (a KA_REQ sharing the init message's read, a 'Q' frame the client
    // must refuse, ...).
    std::vector<OutFrame> before_init;
    std::vector<OutFrame> after_init;
    // Frames sent in the same write as the login's answer, before it.
    std::vector<OutFrame> before_answer;
    // Chunks of the init message and of the answer (with the frames above).
    Chunking login_chunking = Chunking::Plain;

    // Credentials a Diffie-Hellman login must carry, and the token a token
    // login must carry.
    std::string user;
    std::string serial;
    std::string password;
    std::string token;

    AnswerMode answer_mode = AnswerMode::Check;
    // The refusal of a failed check (or of AnswerMode::Refuse).
    int refuse_error = vorn::RT_E_ACCESS;
    std::string refuse_description = "Invalid login";
    // CONNECTED's services (9000 each) and default service (9010, when set).
    std::vector<std::string> services;
    std::string default_service;
};

// The login request as the server saw it.
struct LoginRecord {
    vorn::RT_RequestRep request;  // decoded request (auth token as sent)
    bool token_login = false;     // tag 3
    bool accepted = false;        // answered CONNECTED
    std::string failure;          // why the check failed ("" when it passed)
    // Diffie-Hellman login only: the decrypted credential and its parts.
    std::string plain;
    std::string user;
    std::string serial;
    std::string password;
    uint32_t time = 0;  // the 4-byte big-endian time
    size_t pad = 0;     // pad length (1 to 16)
    int prime_bits = 0;
};

// One frame received from the client (the login request aside).
struct ReceivedFrame {
    char type = 0;                // 'Q', 'C', 'R' or anything the client sent
    std::string raw;              // the frame: type, 3-byte length, body
    bool decoded = false;         // the body decoded as a request ('Q') or message
    vorn::RT_RequestRep request;  // 'Q'
    vorn::RT_Message message;     // 'C' and 'R'
};

// The bench's stream: 20-field update frames, cut into 2047-byte chunks.
struct StreamSettings {
    Chunking chunking = Chunking::Plain;
    uint64_t frames = 0;  // 0: until stop_stream() or the client leaves
    std::string key = "STREAM.KEY";
    int tag = 1;
    // Frames go round-robin to tags tag .. tag + tags - 1; with more than one
    // tag, tag + i carries the key `key` followed by i in decimal.
    int tags = 1;
};

class RecordServer {
public:
    // Field 1 of every streamed frame: the steady-clock time of its write in
    // nanoseconds, 20 decimal digits (stream_frame_time reads it back).
    static constexpr int STREAM_TIME_FID = 1;
    static constexpr int STREAM_TIME_DIGITS = 20;
    static constexpr int STREAM_FIELDS = 20;

    RecordServer();
    explicit RecordServer(LoginScript script);
    ~RecordServer();  // stop()
    RecordServer(const RecordServer&) = delete;
    RecordServer& operator=(const RecordServer&) = delete;

    // Listens on 127.0.0.1 port 0 and starts the server thread; false when
    // the socket cannot be opened. stop() closes everything and joins.
    bool start();
    void stop();
    uint16_t port() const;
    // "127.0.0.1:<port>", the host text of a server entry.
    std::string host() const;

    // The script for connections accepted from now on.
    void set_script(const LoginScript& script);
    LoginScript script() const;
    // Closes the next `count` connections right after accepting them.
    void refuse_connections(int count);
    // Answer the client's KA_REQ with KA_RESP (default true).
    void set_answer_keepalive(bool on);

    // Scripted output to the current client connection, logged in or not
    // (dropped when there is none). Each call is one write of all its frames.
    void send_frames(const std::vector<OutFrame>& frames, Chunking chunking = Chunking::Plain);
    void send_message(const vorn::RT_Message& msg, Chunking chunking = Chunking::Plain);
    void send_control(const vorn::RT_Message& msg, Chunking chunking = Chunking::Plain);
    void send_ka_req(const std::string& permissions = std::string());
    // RECONNECT with the delay in seconds in its error code.
    void send_reconnect(int delay_seconds);
    void send_kill(int error = 0, const std::string& description = std::string());
    // Frame-stream bytes (whole frames or any piece of one) cut into chunks
    // as `chunking` says: a frame may so span a plain and a compressed chunk.
    void send_stream_bytes(const std::string& bytes, Chunking chunking = Chunking::Plain);
    // Bytes written as they are, with no chunking.
    void send_raw(const std::string& bytes);
    // Closes the current client connection.
    void close_connection();

    // Message builders for the test's scripts (tag 0 control messages and
    // data): 'R' service announcements, TERMINATE, images and updates.
    static vorn::RT_Message control_message(const std::string& key, int error = 0,
                                            const std::string& description = std::string());
    static vorn::RT_Message service_message(const std::string& key,
                                            const std::vector<std::string>& services,
                                            const std::string& default_service = std::string());
    static vorn::RT_Message data_message(int tag, const std::string& key, bool image,
                                         const std::vector<std::pair<int, std::string>>& fields);
    // A message as a scripted frame ('R' or 'C').
    static OutFrame out_frame(char type, const vorn::RT_Message& msg);
    // Type byte, 3-byte big-endian length, body.
    static std::string frame_of(char type, const vorn::RT_Message& msg);
    static std::string frame_of(const vorn::RT_RequestRep& req);

    // Timed waits: true once the condition holds, false after timeout_ms.
    bool wait_connections(int n, int timeout_ms);  // connections accepted
    bool wait_logins(int n, int timeout_ms);       // login requests read
    bool wait_connected(int timeout_ms);           // a client is logged in now
    bool wait_frames(size_t n, int timeout_ms);    // frames recorded
    bool wait_disconnected(int timeout_ms);        // no client connection now

    // What was seen so far (copies).
    int connections() const;
    std::vector<LoginRecord> logins() const;
    // Frames of every connection in arrival order, the login requests aside.
    std::vector<ReceivedFrame> frames() const;
    // Every chunk header received from clients, in order (login included).
    std::vector<uint16_t> chunk_headers() const;
    // Empties frames() and chunk_headers().
    void clear_frames();

    // Streaming for the bench: starts after the current client has logged in
    // and writes as fast as the socket takes the bytes.
    void start_stream(const StreamSettings& settings);
    void stop_stream();
    uint64_t frames_streamed() const;
    // The write time stamped into a streamed message (field 1), ns of
    // std::chrono::steady_clock; 0 when absent.
    static int64_t stream_frame_time(const vorn::RT_Message& msg);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace rt_peer
