// vorn_RT_Protocol: the record protocol's stream framing and the buffer-in,
// buffer-out engine: the writer (frames cut into plain chunks), the chunk
// reader (plain and compressed pieces), the frame reader and the keepalive
// responder.
//
// Stream: chunks of a 2-byte big-endian header (0x0800 compressed, 0x07FF
// payload length, the top four bits ignored) and up to 2047 payload bytes;
// joined and inflated, the payloads form frames of a type byte, a 24-bit
// big-endian body length and the body.
//
// Errors: a body that does not decode costs its own frame (RT_E_PROTOCOL,
// the frame removed, the next call reads on). A frame past the cap or of an
// unknown type loses the framing; so does a refused chunk (inflate), once
// the whole frames taken apart before it have been read. From then on every
// call gives RT_E_PROTOCOL until clear(), and the owner closes the
// connection (framing_lost() tells the two apart).
//
// Threads: the engine has no lock and no thread; one thread at a time. The
// keepalive responder ends the process on the calling thread on KILL.
// Must not: hand out a partial frame, read on once the framing is lost, or
// buffer more than its frame cap allows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/rt/vorn_RtErrno.h"
#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {

class RT_Message;
class RT_Request;
class RT_ChunkInflater;
class RT_Protocol;

// Frame type; the value is the byte on the wire.
enum RT_MSGS : unsigned char {
    RT_REQ_MSG = 'Q',   // a request body
    RT_RESP_MSG = 'R',  // a message body: data and service control
    RT_CTRL_MSG = 'C',  // a message body: line control
};

const unsigned RT_CHUNK_HEADER_SIZE = 2;
const unsigned RT_CHUNK_COMPRESSED = 0x0800;
const unsigned RT_CHUNK_LEN_MASK = 0x07FF;
const unsigned RT_MAX_CHUNK_PAYLOAD = 2047;
const unsigned RT_FRAME_HEADER_SIZE = 4;
// The 24-bit length field's limit: the engine's cap on a frame's body unless
// set lower.
const size_t RT_MAX_FRAME_BODY = 16777215;

// Frames queued by the owner, cut into plain chunks for the socket.
class MsgWriter {
public:
    MsgWriter();
    // Frames the body as 'C' (`is_ctrl`) or 'R' and queues it as chunks.
    rt_errno send_message(const RT_Message& msg, bool is_ctrl);
    // Moves up to `size` queued bytes into `buf`; their count to *n.
    rt_errno get_data_to_send(char* buf, unsigned size, unsigned* n);
    size_t pending() const { return m_sock_out_buff.size(); }

    DynBuffer m_write_buff;     // frames not yet cut into chunks
    DynBuffer m_sock_out_buff;  // chunks waiting for the owner
};

// Received bytes taken apart into chunks; payloads, inflated where
// compressed, are appended to the frame buffer of its reader.
class Uncompressor {
public:
    explicit Uncompressor(DynBuffer& read_buff);
    ~Uncompressor();
    Uncompressor(const Uncompressor&) = delete;
    Uncompressor& operator=(const Uncompressor&) = delete;

    // Takes apart one complete chunk from m_sock_in_buff. False when none is
    // complete, or when it was refused (then error() is RT_E_PROTOCOL and the
    // chunk stays).
    bool read_one_comresseed_message_();
    // Takes apart chunks while the frame buffer holds fewer than `fill_mark`
    // bytes; a compressed piece may inflate to at most `max_piece_out`.
    rt_errno take_apart(size_t fill_mark, size_t max_piece_out);
    rt_errno error() const { return m_error; }
    // Drops the received bytes and restarts the inflate stream.
    void clear();

    DynBuffer m_sock_in_buff;  // received bytes not yet taken apart
    DynBuffer& m_read_buff;    // the reader's frame buffer

private:
    RT_ChunkInflater* m_strm;
    size_t m_max_piece_out;
    rt_errno m_error;
};

// Frames decoded one at a time from the frame buffer.
class MsgReader {
public:
    MsgReader();
    rt_errno recved_data(const char* data, size_t size);
    // Decodes at most one frame: *read says whether one was, *type its type;
    // 'Q' fills `req`, 'R' and 'C' fill `msg`. A body that does not decode
    // gives RT_E_PROTOCOL with *read true, and its frame is gone. Once the
    // framing is lost every call gives RT_E_PROTOCOL (logged once) and
    // decodes nothing; with *read true and the type byte in *type while the
    // refused frame (unknown type, past the cap) is at the front. After a
    // refused chunk the whole frames before it come out first.
    rt_errno read_next_message(RT_Message* msg, RT_Request* req, RT_MSGS* type, bool* read);
    // True from a refused frame, or from the call that found no whole frame
    // left before a refused chunk, until clear().
    bool framing_lost() const { return m_lost; }
    // Largest body accepted, 1 to RT_MAX_FRAME_BODY (RT_E_INVAL otherwise).
    rt_errno set_max_frame_size(size_t max_body);
    size_t max_frame_size() const { return m_max_body; }
    // Bytes held by the reader's two buffers (their capacities).
    size_t buffer_capacity() const;
    // Drops everything buffered and forgets a refusal.
    void clear();

    DynBuffer m_read_buff;  // frame-stream bytes not yet decoded
    Uncompressor m_uncompressor;

private:
    // Latches the loss: `at_frame` when the refused frame is at the front.
    rt_errno lose_framing(bool at_frame);
    size_t fill_mark() const { return m_max_body + RT_FRAME_HEADER_SIZE; }

    size_t m_max_body;
    bool m_lost;
    bool m_lost_at_frame;
};

// Answers KA_REQ, swallows KA_RESP and obeys KILL on 'C' frames.
class KeepaliveHelper {
public:
    KeepaliveHelper(RT_Protocol* protocol) : m_protocol(protocol) {}
    rt_errno handle_message(RT_Message* msg, RT_Request* req, RT_MSGS type, bool* handled);

    RT_Protocol* m_protocol;  // not owned
};

class RT_Protocol {
public:
    RT_Protocol(bool auto_keep_alive);
    ~RT_Protocol();

    // Appends received bytes and takes apart the complete chunks. RT_E_PROTOCOL
    // from a refused chunk on, and once the framing is lost (the bytes are
    // dropped); the frames before the refused chunk are still read.
    rt_errno recved_data(const char* data, size_t size);
    rt_errno read_next_message(RT_Message* msg, RT_Request* req, RT_MSGS* type, bool* read);
    // True once the stream cannot be read on: the owner closes the connection
    // (RT_E_PROTOCOL with this false is one bad body, already dropped).
    bool framing_lost() const { return m_reader->framing_lost(); }
    rt_errno get_data_to_send(char* buf, unsigned size, unsigned* n);
    rt_errno send_message(const RT_Message& msg, bool is_ctrl);
    // Queues nothing: no user of the engine sends requests.
    rt_errno send_request(const RT_Request& req);

    // Service control messages, 'R' frames with tag 0: LOGIN without fields,
    // or with SERVICE_NAME and SERVICE_TYPE 'i' (whatever the flag says);
    // SERVICE_ENABLE with the name and 'i' or 'b'; SERVICE_DISABLE and
    // SERVICE_DISCONNECT with the name.
    rt_errno send_publisher_login_message();
    rt_errno send_publisher_login_message(const char* service, bool is_interactive);
    rt_errno send_enable_service_message(const char* service, bool interactive);
    rt_errno send_disable_service_message(const char* service);
    rt_errno send_disconnect_service_message(const char* service);

    // Drops queued and buffered bytes and restarts the inflate stream.
    void clear();
    // Chunk bytes queued and not yet taken by get_data_to_send.
    size_t pending_output() const { return m_writer->pending(); }

    rt_errno set_max_frame_size(size_t max_body) { return m_reader->set_max_frame_size(max_body); }
    const MsgReader& reader() const { return *m_reader; }

private:
    RT_Protocol(const RT_Protocol&);
    RT_Protocol& operator=(const RT_Protocol&);

    MsgReader* m_reader;
    MsgWriter* m_writer;
    KeepaliveHelper* m_helper;
};

}  // namespace vorn
