// Instruments and their data messages, encoded by the message library.
#include "feed_peer/PeerMarket.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "MD/MD_FieldDefs.h"
#include "MD/MD_FieldMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_Protocols.h"
#include "feed_peer/PeerFrames.h"
#include "vorn/log/vorn_Logger.h"

namespace feed_peer {
namespace {

namespace F = MD::FIELDS;
namespace T = MD::DATATYPES;

// Keeps instruments with their running quote state and encodes them as update, snapshot and
// recovery messages. ensure_dictionary makes sure that the field dictionary knows the ids and
// types that encode writes. next_update moves an instrument's time, count and bid on, while the
// snapshot and recovery methods leave the state as it is. All three end in encode, whose flag
// decides whether the identifying fields are included. No lock is taken here, so callers must keep
// next_update apart from concurrent readers.
struct FieldNeed {
    F::FieldID id;
    T::TypeID type;
};

// Each type matches the add call that encode uses for the field, so a change there has to be made
// here as well.
constexpr FieldNeed k_fields[] = {
    {F::HXQ_PRODUCT_CODE, T::INT},   {F::ISO_CODE, T::STRING},      {F::EXCH_BID_DPRICE, T::DOUBLE},
    {F::EXCH_ASK_DPRICE, T::DOUBLE}, {F::VENDOR_SYMBOL, T::STRING}, {F::MSG_GENESIS, T::INT64},
    {F::UPDATE_COUNT, T::INT},       {F::SECURITY_TYPE, T::STRING},
};

bool dictionary_complete() {
    const MD::MD_FieldMap* dictionary = MD::MD_FieldMap::instance();
    for (const FieldNeed& need : k_fields) {
        auto it = dictionary->findById(need.id);
        if (it == dictionary->end() || it->type != need.type) return false;
    }
    return true;
}

MD::PROTOCOLS::MsgProtocol protocol_of(Encoding encoding) {
    switch (encoding) {
        case Encoding::ITERMAP:
            return MD::PROTOCOLS::ITERMAP;
        case Encoding::MSGT:
            return MD::PROTOCOLS::MSGT;
        case Encoding::MINT:
            // MINT shares the return after the switch, which also gives a value outside the
            // enumerators a result.
            break;
    }
    return MD::PROTOCOLS::MINT;
}

}  // namespace

std::string Instrument::topic() const {
    // The closing bar ends the symbol, so the full topic "2|EQ|USD|ACME|" cannot match a longer
    // symbol that starts with ACME.
    return std::to_string(product_code) + "|" + security_type + "|" + iso_code + "|" + symbol + "|";
}

std::vector<Instrument> default_instruments() {
    return {
        {1, "FX", "USD", "EURUSD"}, {1, "FX", "USD", "GBPUSD"}, {1, "FX", "JPY", "USDJPY"},
        {2, "EQ", "USD", "ACME"},   {2, "EQ", "EUR", "GLOBEX"},
    };
}

std::vector<Instrument> generated_instruments(std::size_t count) {
    std::vector<Instrument> out;
    out.reserve(count);
    char symbol[32];
    for (std::size_t i = 0; i < count; ++i) {
        // Padded to six digits: 7 gives "SYM000007". Larger numbers just grow wider, and even 20
        // digits fit the buffer.
        std::snprintf(symbol, sizeof symbol, "SYM%06zu", i);
        out.push_back({1, "FX", "USD", symbol});
    }
    return out;
}

bool ensure_dictionary(const std::string& path) {
    if (dictionary_complete()) return true;
    try {
        MD::MD_FieldMap::reload_text(path);
    } catch (const std::exception& e) {
        VORN_ERROR("Feed peer cannot load its field dictionary " << path << ": " << e.what());
        return false;
    }
    // A reload that does not throw proves only that the file was read, so the fields are checked
    // again.
    if (dictionary_complete()) return true;
    VORN_ERROR("Feed peer field dictionary " << path << " lacks the fields it publishes");
    return false;
}

PeerMarket::PeerMarket(std::vector<Instrument> instruments, Encoding encoding)
    : m_encoding(encoding) {
    const std::int64_t start = now_ns();
    m_instruments.reserve(instruments.size());
    double bid = 1.0;
    for (Instrument& instrument : instruments) {
        m_instruments.push_back({std::move(instrument), start, 0, bid});
        // Spreads the opening bids: 1.0, 1.25, 1.5 and so on.
        bid += 0.25;
    }
}

std::vector<std::size_t> PeerMarket::matching(const std::string& topic) const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < m_instruments.size(); ++i) {
        // A prefix test: "1|FX|" selects all FX instruments of product 1, and an empty topic
        // selects everything.
        if (m_instruments[i].instrument.topic().compare(0, topic.size(), topic) == 0)
            out.push_back(i);
    }
    return out;
}

PeerMarket::Tick PeerMarket::next_update(std::size_t i) {
    State& state = m_instruments[i];
    std::int64_t ts = now_ns();
    // Keeps an instrument's time stamps strictly rising even when the clock stands still or steps
    // back.
    if (ts <= state.last_update_ns) ts = state.last_update_ns + 1;
    state.last_update_ns = ts;
    ++state.update_count;
    // Odd counts lower the bid and even ones raise it by twice as much: 1.0 goes to 0.99995, then
    // to 1.00005.
    state.bid += (state.update_count % 2 == 0) ? 0.0001 : -0.00005;
    return {ts, encode(state, ts, false)};
}

std::string PeerMarket::snapshot_payload(std::size_t i) const {
    const State& state = m_instruments[i];
    return encode(state, state.last_update_ns, true);
}

std::string PeerMarket::recovery_payload(std::size_t i, std::int64_t genesis_ns,
                                         std::uint32_t sequence) const {
    // Works on a copy, so the given sequence number replaces the count in the message without
    // disturbing the live state. The bid is the current one.
    State state = m_instruments[i];
    state.update_count = static_cast<std::int32_t>(sequence);
    return encode(state, genesis_ns, true);
}

std::string PeerMarket::encode(const State& state, std::int64_t genesis_ns, bool whole) const {
    std::unique_ptr<MD::MD_Message> msg = MD::MD_Message::createFromPB(protocol_of(m_encoding));
    if (!msg) return std::string();
    const Instrument& in = state.instrument;
    if (whole) {
        msg->addInt(F::HXQ_PRODUCT_CODE, in.product_code);
        msg->addString(F::SECURITY_TYPE, in.security_type);
        msg->addString(F::ISO_CODE, in.iso_code);
        msg->addString(F::VENDOR_SYMBOL, in.symbol);
    }
    msg->addInt64(F::MSG_GENESIS, genesis_ns);
    msg->addInt(F::UPDATE_COUNT, state.update_count);
    msg->addDouble(F::EXCH_BID_DPRICE, state.bid);
    msg->addDouble(F::EXCH_ASK_DPRICE, state.bid + 0.0002);
    // The explicit size keeps zero bytes inside the binary, and the copy outlives msg.
    return std::string(reinterpret_cast<const char*>(msg->getBinary()), msg->getSize());
}

}  // namespace feed_peer
