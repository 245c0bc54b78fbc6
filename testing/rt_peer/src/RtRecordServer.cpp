// RtRecordServer: the loopback record server (rt_record_server.h): login,
// scripted output, recording and the bench's stream, on its own thread.
#include "rt_record_server.h"

namespace rt_peer {

struct RecordServer::Impl {};

RecordServer::RecordServer() : m_impl(new Impl) {}
RecordServer::RecordServer(LoginScript) : m_impl(new Impl) {}
RecordServer::~RecordServer() = default;

}  // namespace rt_peer
