// vorn_RT_Protocol: the record protocol's framing engine: the writer that
// frames bodies and cuts them into plain chunks, the chunk reader, the frame
// reader with its cap and its latch once the framing is lost, and the
// keepalive responder. Owns the engine's buffers and its inflate stream; no
// lock and no thread: one caller at a time. Must not: hand out a frame once
// the framing is lost, let one bad body cost more than its own frame, or take
// a lock on the way to the KILL responder.
#include "vorn/rt/vorn_RT_Protocol.h"

#include <cstring>
#include <string>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/internal/vorn_RT_ChunkInflater.h"
#include "vorn/rt/internal/vorn_RT_WireCodec.h"
#include "vorn/rt/vorn_RT_Control.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RT_RequestRep.h"
#include "vorn/text/vorn_HexDump.h"

namespace vorn {

namespace {

const size_t kEngineBufferSize = 512;
// A refused request body is dumped up to this many bytes.
const size_t kBadRequestDumpMax = 1000;

bool debug_level_admitted() { return Logger::pass_minimum_log_setting_p(VORN_LOG_DEBUG); }

}  // namespace

// ---- MsgWriter -------------------------------------------------------------

MsgWriter::MsgWriter() : m_write_buff(kEngineBufferSize), m_sock_out_buff(kEngineBufferSize) {}

rt_errno MsgWriter::send_message(const RT_Message& msg, bool is_ctrl) {
    const rt_errno rc =
        rt_wire::append_frame(m_write_buff, is_ctrl ? RT_CTRL_MSG : RT_RESP_MSG, msg);
    if (rc != RT_NO_ERROR) return rc;

    if (Logger::is_debug() && debug_level_admitted()) {
        int key_len = 0;
        const char* key = msg.get_key(&key_len);
        const std::string subject(key, size_t(key_len));
        if (Logger::is_debug(DEB_MSG_OUT, subject))
            VORN_LOG_STMT_P(VORN_LOG_DEBUG, Logger::to_string(DEB_MSG_OUT, subject), "\n" << msg);
    }

    // Every writer sends plain pieces: a header equal to the piece's length.
    rt_wire::append_chunks(m_write_buff, m_sock_out_buff);
    return RT_NO_ERROR;
}

rt_errno MsgWriter::get_data_to_send(char* buf, unsigned size, unsigned* n) {
    const size_t queued = m_sock_out_buff.size();
    const unsigned take = queued < size ? unsigned(queued) : size;
    if (take != 0) std::memcpy(buf, m_sock_out_buff.data(), take);
    m_sock_out_buff.erase(take);
    *n = take;
    return RT_NO_ERROR;
}

// ---- Uncompressor ----------------------------------------------------------

Uncompressor::Uncompressor(DynBuffer& read_buff)
    : m_sock_in_buff(kEngineBufferSize),
      m_read_buff(read_buff),
      m_strm(new RT_ChunkInflater),
      m_max_piece_out(RT_MAX_FRAME_BODY),
      m_error(RT_NO_ERROR) {}

Uncompressor::~Uncompressor() { delete m_strm; }

void Uncompressor::clear() {
    m_sock_in_buff.clear();
    m_strm->reset();
    m_error = RT_NO_ERROR;
}

bool Uncompressor::read_one_comresseed_message_() {
    if (m_error != RT_NO_ERROR) return false;
    rt_wire::ChunkWalk walk;
    const rt_wire::ChunkRules rules = {0, 0, m_max_piece_out};
    if (!rt_wire::take_chunk(m_sock_in_buff.data(), m_sock_in_buff.size(), rules, m_strm,
                             m_read_buff, &walk)) {
        m_error = walk.error;  // a refused chunk stays
        return false;
    }
    m_sock_in_buff.erase(walk.used);
    return true;
}

rt_errno Uncompressor::take_apart(size_t fill_mark, size_t max_piece_out) {
    m_max_piece_out = max_piece_out;
    if (m_error != RT_NO_ERROR) return m_error;
    const rt_wire::ChunkRules rules = {0, fill_mark, max_piece_out};
    const rt_wire::ChunkWalk walk = rt_wire::take_chunks(
        m_sock_in_buff.data(), m_sock_in_buff.size(), rules, m_strm, m_read_buff);
    m_sock_in_buff.erase(walk.used);
    m_error = walk.error;
    return m_error;
}

// ---- MsgReader -------------------------------------------------------------

MsgReader::MsgReader()
    : m_read_buff(kEngineBufferSize),
      m_uncompressor(m_read_buff),
      m_max_body(RT_MAX_FRAME_BODY),
      m_lost(false),
      m_lost_at_frame(false) {}

rt_errno MsgReader::set_max_frame_size(size_t max_body) {
    if (max_body == 0 || max_body > RT_MAX_FRAME_BODY) return RT_E_INVAL;
    m_max_body = max_body;
    return RT_NO_ERROR;
}

size_t MsgReader::buffer_capacity() const {
    return m_read_buff.capacity() + m_uncompressor.m_sock_in_buff.capacity();
}

void MsgReader::clear() {
    m_read_buff.clear();
    m_uncompressor.clear();
    m_lost = false;
    m_lost_at_frame = false;
}

rt_errno MsgReader::lose_framing(bool at_frame) {
    m_lost = true;
    m_lost_at_frame = at_frame;
    return RT_E_PROTOCOL;
}

rt_errno MsgReader::recved_data(const char* data, size_t size) {
    // Nothing more is taken behind a refused chunk or once the framing is lost.
    if (m_lost || m_uncompressor.error() != RT_NO_ERROR) return RT_E_PROTOCOL;
    m_uncompressor.m_sock_in_buff.append(data, size);
    // Stops once a frame of the largest allowed size fits: a peer cannot
    // make the frame buffer hold more than that plus one piece's output.
    // A refused chunk stays with the uncompressor; the whole frames taken
    // apart before it are still read.
    return m_uncompressor.take_apart(fill_mark(), m_max_body);
}

rt_errno MsgReader::read_next_message(RT_Message* msg, RT_Request* req, RT_MSGS* type, bool* read) {
    *read = false;
    if (m_lost) {
        // A refused frame stays at the front and is reported again (logged
        // once); a refused chunk leaves no frame to report.
        if (m_lost_at_frame) {
            *type = static_cast<RT_MSGS>(m_read_buff[0]);
            *read = true;
        }
        return RT_E_PROTOCOL;
    }
    // A chunk refused here or earlier is reported once no whole frame taken
    // apart before it is left.
    if (!m_uncompressor.m_sock_in_buff.empty()) m_uncompressor.take_apart(fill_mark(), m_max_body);
    const bool chunk_refused = m_uncompressor.error() != RT_NO_ERROR;
    rt_wire::Frame frame;
    if (!rt_wire::frame_header(m_read_buff.data(), m_read_buff.size(), &frame))
        return chunk_refused ? lose_framing(false) : RT_NO_ERROR;
    const unsigned char type_byte = frame.type;
    const bool known =
        type_byte == RT_REQ_MSG || type_byte == RT_RESP_MSG || type_byte == RT_CTRL_MSG;
    if (!known || rt_wire::check_frame_cap(frame, m_max_body) != RT_NO_ERROR) {
        if (!known) rt_wire::refuse_frame_type(type_byte);
        *type = static_cast<RT_MSGS>(type_byte);
        *read = true;
        return lose_framing(true);
    }
    if (!rt_wire::frame_whole(frame, m_read_buff.size()))
        return chunk_refused ? lose_framing(false) : RT_NO_ERROR;

    *type = static_cast<RT_MSGS>(type_byte);
    *read = true;
    const unsigned char* body = frame.body;
    const unsigned len = frame.body_len;
    rt_errno rc;
    if (type_byte == RT_REQ_MSG) {
        rc = req->rep->deserialize(body, len);
        if (rc != RT_NO_ERROR)
            VORN_ERROR("msg deserialization failed e:"
                       << rc << " Msg->" << hex_dump(body, len, 0, kBadRequestDumpMax));
    } else {
        rc = msg->deserialize(body, len);
        if (rc != RT_NO_ERROR) VORN_ERROR("RT: Msg Deserialization e:" << rc << " Sz: " << len);
    }
    // A bad body inside a sound frame costs that frame only: the frames
    // behind it are read by the next call.
    m_read_buff.erase(frame.size());
    return rc != RT_NO_ERROR ? RT_E_PROTOCOL : RT_NO_ERROR;
}

// ---- KeepaliveHelper -------------------------------------------------------

namespace {

bool keepalive_debug() { return Logger::is_debug(DEB_TRACE) && debug_level_admitted(); }

}  // namespace

rt_errno KeepaliveHelper::handle_message(RT_Message* msg, RT_Request*, RT_MSGS type,
                                         bool* handled) {
    *handled = false;
    if (type != RT_CTRL_MSG) return RT_NO_ERROR;
    static const char* const kWords[] = {rt_ctrl::KA_REQ, rt_ctrl::KA_RESP, rt_ctrl::KILL};
    switch (rt_ctrl_find(*msg, kWords, 3)) {
        case 0: {
            if (keepalive_debug()) {
                VORN_DEB(DEB_TRACE, "Received a KA request");
                VORN_LOG(VORN_LOG_DEBUG, "Received a Keepalive request from mr; msg:" << *msg);
            }
            RT_Message reply;
            rt_ctrl_ka_resp(*msg, &reply);
            const rt_errno rc = m_protocol->send_message(reply, true);
            if (rc != RT_NO_ERROR) {
                VORN_ERROR("RT_Pub: Writing keepalive response; err:" << rc);
                return rc;
            }
            *handled = true;
            return RT_NO_ERROR;
        }
        case 1:
            *handled = true;
            if (keepalive_debug()) {
                VORN_DEB(DEB_TRACE, "Received a KA response");
                VORN_LOG(VORN_LOG_DEBUG, "Received a Keepalive response from mr; msg:" << *msg);
            }
            return RT_NO_ERROR;
        case 2:
            *handled = true;
            rt_ctrl_kill(*msg);
        default:
            return RT_NO_ERROR;
    }
}

// ---- RT_Protocol -----------------------------------------------------------

RT_Protocol::RT_Protocol(bool auto_keep_alive)
    : m_reader(new MsgReader),
      m_writer(new MsgWriter),
      m_helper(auto_keep_alive ? new KeepaliveHelper(this) : nullptr) {}

RT_Protocol::~RT_Protocol() {
    delete m_helper;
    delete m_writer;
    delete m_reader;
}

rt_errno RT_Protocol::recved_data(const char* data, size_t size) {
    return m_reader->recved_data(data, size);
}

rt_errno RT_Protocol::read_next_message(RT_Message* msg, RT_Request* req, RT_MSGS* type,
                                        bool* read) {
    rt_errno rc = m_reader->read_next_message(msg, req, type, read);
    if (rc != RT_NO_ERROR || !*read || m_helper == nullptr) return rc;
    bool handled = false;
    rc = m_helper->handle_message(msg, req, *type, &handled);
    if (rc != RT_NO_ERROR) return rc;
    if (handled) *read = false;
    return RT_NO_ERROR;
}

rt_errno RT_Protocol::get_data_to_send(char* buf, unsigned size, unsigned* n) {
    return m_writer->get_data_to_send(buf, size, n);
}

rt_errno RT_Protocol::send_message(const RT_Message& msg, bool is_ctrl) {
    return m_writer->send_message(msg, is_ctrl);
}

rt_errno RT_Protocol::send_request(const RT_Request&) { return RT_NO_ERROR; }

rt_errno RT_Protocol::send_publisher_login_message() {
    RT_Message msg;
    rt_ctrl_init(&msg, rt_ctrl::LOGIN);
    return send_message(msg, false);
}

rt_errno RT_Protocol::send_publisher_login_message(const char* service, bool) {
    RT_Message msg;
    const rt_errno rc = rt_ctrl_service(&msg, rt_ctrl::LOGIN, service, rt_ctrl::TYPE_INTERACTIVE);
    return rc != RT_NO_ERROR ? rc : send_message(msg, false);
}

rt_errno RT_Protocol::send_enable_service_message(const char* service, bool interactive) {
    RT_Message msg;
    const rt_errno rc =
        rt_ctrl_service(&msg, rt_ctrl::SERVICE_ENABLE, service,
                        interactive ? rt_ctrl::TYPE_INTERACTIVE : rt_ctrl::TYPE_BROADCAST);
    return rc != RT_NO_ERROR ? rc : send_message(msg, false);
}

rt_errno RT_Protocol::send_disable_service_message(const char* service) {
    RT_Message msg;
    const rt_errno rc = rt_ctrl_service(&msg, rt_ctrl::SERVICE_DISABLE, service, 0);
    return rc != RT_NO_ERROR ? rc : send_message(msg, false);
}

rt_errno RT_Protocol::send_disconnect_service_message(const char* service) {
    RT_Message msg;
    const rt_errno rc = rt_ctrl_service(&msg, rt_ctrl::SERVICE_DISCONNECT, service, 0);
    return rc != RT_NO_ERROR ? rc : send_message(msg, false);
}

void RT_Protocol::clear() {
    m_writer->m_write_buff.clear();
    m_writer->m_sock_out_buff.clear();
    m_reader->clear();
}

}  // namespace vorn
