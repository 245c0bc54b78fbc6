// vorn_RT_RequestRep: the storage of one record request (`RT_Request::rep`),
// with the request body codec. Owned by its RT_Request; the consumer, its
// connection and applications read and write its fields directly (the
// server tag goes into `tag`). Threads: none inside. Must not: keep a free
// list (`next` stays null), or change anything when it refuses a body.
#pragma once

#include <cstddef>
#include <string>

#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RtErrno.h"

namespace vorn {

struct RT_RequestRep {
    // Fixed part of a body: tag 4, type 1, symbol type 1, four 2-byte lengths.
    static constexpr unsigned BODY_FIXED_SIZE = 14;

    int tag = -1;
    RT_Request::ReqType type = RT_Request::REQUEST_TYPE_WATCH;
    RT_Request::SymbolType symbol_type = RT_Request::SYMBOL_TYPE_UNKNOWN;
    std::string service;
    std::string key;
    std::string options;
    std::string auth_token;
    RT_RequestRep* next = nullptr;

    unsigned size() const;
    rt_errno serialize(void* dest, unsigned* written) const;
    rt_errno deserialize(const void* src, unsigned len);

    // Always 0: no free list is kept. Logs a WARN saying so.
    static size_t rep_freelist_total_size(bool);
};

}  // namespace vorn
