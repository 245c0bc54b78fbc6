// The loopback feed peer's market: the instruments it publishes, their
// current state, and their data messages built with the market-data message
// library in one of its three encodings. Owned and used by the peer's bus
// thread only; no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace feed_peer {

enum class Encoding { MINT, ITERMAP, MSGT };

// One instrument. Its topic is the version-1 topic the consumer splits:
// product code, security type, ISO code and vendor symbol, each followed by
// '|', so that a subscription to the instrument itself ("...|SYMBOL|", as the
// consumer normalises topics) is a prefix of it.
struct Instrument {
    int product_code = 1;
    std::string security_type;
    std::string iso_code;
    std::string symbol;

    std::string topic() const;
};

// A few currency pairs and equities on products 1 and 2.
std::vector<Instrument> default_instruments();
// `count` instruments "1|FX|USD|SYMnnnnnn|" for load runs.
std::vector<Instrument> generated_instruments(std::size_t count);

// Makes sure the process's field dictionary knows every field the peer
// writes; loads `path` (text form) in its place when it does not. Call before
// other threads use messages. False when the file could not be loaded.
bool ensure_dictionary(const std::string& path);

class PeerMarket {
public:
    PeerMarket(std::vector<Instrument> instruments, Encoding encoding);

    std::size_t size() const { return m_instruments.size(); }
    const Instrument& instrument(std::size_t i) const { return m_instruments[i].instrument; }
    // Instruments whose topic starts with `topic`.
    std::vector<std::size_t> matching(const std::string& topic) const;

    struct Tick {
        std::int64_t timestamp_ns;
        std::string payload;
    };
    // Moves instrument `i` on: a new price and a timestamp later than every
    // earlier one of the instrument. The payload carries the changed fields.
    Tick next_update(std::size_t i);
    // The instrument's whole state; MSG_GENESIS is the time of its last
    // update, so updates after the snapshot are strictly newer.
    std::string snapshot_payload(std::size_t i) const;
    // A historic record of the instrument stamped `genesis_ns`.
    std::string recovery_payload(std::size_t i, std::int64_t genesis_ns,
                                 std::uint32_t sequence) const;

private:
    struct State {
        Instrument instrument;
        std::int64_t last_update_ns;
        std::int32_t update_count = 0;
        double bid;
    };

    std::string encode(const State& state, std::int64_t genesis_ns, bool whole) const;

    std::vector<State> m_instruments;
    Encoding m_encoding;
};

}  // namespace feed_peer
