// Protocol numbers of the message encodings. The number of an encoding is
// also the first byte of every message encoded with it. Plain constants: no
// state, usable from any thread.
#pragma once

namespace MD {
namespace PROTOCOLS {

enum MsgProtocol : unsigned int {
    MIN = 0,
    NONE = 0,
    ITERMAP = 1,
    PROTOMAP = 2,
    OPRA = 3,
    STRING = 5,
    MINT = 6,
    MSGT = 72,
    MAX = 72
};

}  // namespace PROTOCOLS
}  // namespace MD
