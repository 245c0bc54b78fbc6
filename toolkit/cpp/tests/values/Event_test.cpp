// Events and result maps: names, upper-case keys, the joined results text,
// the id text, copies and the handler call.
#include "Event.h"

#include <gtest/gtest.h>

#include <sstream>

#include "private/values/EventImpl.h"

using namespace Tervane::Quillora;

// Exercises Event through EventImpl::init_impl, which sets type, id, error, results and handler in
// one call, and then reads the outcome through the public getters. Several tests initialise the
// same event twice, so text left over from the first call would show. The handler tests pass a
// Seen record as the closure, and on_event writes into it what the callback was given.
TEST(Event, TypeNames) {
    EXPECT_EQ(Event::to_string(Event::SUBSCRIBE), "SUBSCRIBE");
    EXPECT_EQ(Event::to_string(Event::RECOVERY_COMPLETE), "RECOVERY_COMPLETE");
    EXPECT_EQ(Event::to_string(Event::STOP), "STOP");
    // COUNT has no name of its own, so it prints as its number, which is also the table size
    // checked below.
    EXPECT_EQ(Event::to_string(Event::COUNT), "13");
    EXPECT_EQ(Event::to_string(static_cast<Event::EventType>(-1)), "-1");
    EXPECT_EQ(EventImpl::EVENT_TYPE_NAMES.size(), 13u);
}

TEST(Event, DefaultEvent) {
    Event e;
    EXPECT_EQ(e.type(), Event::STOP);
    EXPECT_EQ(e.error(), Error::NoError);
    EXPECT_EQ(e.id(), "");
    EXPECT_EQ(e.all_values(), "");
    EXPECT_FALSE(e.has_value("topic"));
}

TEST(ResultMap, KeysAreUpperCase) {
    ResultMap r;
    r["Topic"] = "abc";
    // Both spellings become TOPIC, so this overwrites "abc" instead of adding a second entry.
    r["topic"] = "def";
    r["SnapshotMode"] = "1";
    Event e;
    EventImpl::init_impl(e, Event::SUBSCRIBE, boost::uuids::uuid{}, Error::NoError, r,
                         EventHandler{});
    for (const char* key : {"topic", "TOPIC", "Topic"}) {
        EXPECT_TRUE(e.has_value(key)) << key;
        EXPECT_EQ(e.get_value(key), "def") << key;
    }
    // SNAPSHOTMODE comes first although it was inserted last: the text follows the map's order,
    // not the order of insertion.
    EXPECT_EQ(e.all_values(), "SNAPSHOTMODE: 1, TOPIC: def");
    EXPECT_EQ(e.get_value("absent"), "");
    EXPECT_FALSE(e.has_value("absent"));
}

TEST(Event, AllValuesSeparators) {
    Event e;
    EventImpl::init_impl(e, Event::LOGIN, boost::uuids::uuid{}, Error::NoError, ResultMap(),
                         EventHandler{});
    EXPECT_EQ(e.all_values(), "");
    ResultMap one;
    one["Filename"] = "field_map.txt";
    // A single entry must carry neither a leading nor a trailing ", ".
    EventImpl::init_impl(e, Event::REQUEST_FILE, boost::uuids::uuid{}, Error::NoError, one,
                         EventHandler{});
    EXPECT_EQ(e.all_values(), "FILENAME: field_map.txt");
}

TEST(Event, IdText) {
    Event e;
    boost::uuids::uuid id{};
    EventImpl::init_impl(e, Event::LOGIN, id, Error::NoError, ResultMap(), EventHandler{});
    EXPECT_EQ(e.id(), "00000000-0000-0000-0000-000000000000");
    // The bytes print in order from data[0], two hex digits apiece, so 0x12 and 0xab give the
    // leading "12ab".
    id.data[0] = 0x12;
    id.data[1] = 0xab;
    EventImpl::init_impl(e, Event::LOGIN, id, Error::NoError, ResultMap(), EventHandler{});
    EXPECT_EQ(e.id(), "12ab0000-0000-0000-0000-000000000000");
}

namespace {
struct Seen {
    int calls = 0;
    // Starts as a type the test does not send, so a callback that never ran cannot pass for a
    // SUBSCRIBE.
    Event::EventType type = Event::STOP;
    std::string topic;
};
void on_event(const Event& e, void* closure) {
    auto* seen = static_cast<Seen*>(closure);
    ++seen->calls;
    seen->type = e.type();
    seen->topic = e.get_value("topic");
}
}  // namespace

TEST(Event, AssignmentCopiesEveryFieldAndHandlerRuns) {
    Seen seen;
    ResultMap r;
    r["Topic"] = "abc";
    boost::uuids::uuid id{};
    id.data[15] = 7;
    Event source;
    EventImpl::init_impl(source, Event::SUBSCRIBE, id, Error(Error::ZQ_E_TIMEOUT, "late"), r,
                         EventHandler{&on_event, &seen});
    Event target;
    target = source;
    // Overwrites the source after the assignment; a record shared between the two events would
    // change target as well.
    EventImpl::init_impl(source, Event::LOGIN, boost::uuids::uuid{}, Error::NoError, ResultMap(),
                         EventHandler{});
    EXPECT_EQ(target.type(), Event::SUBSCRIBE);
    EXPECT_EQ(target.error(), Error(Error::ZQ_E_TIMEOUT, "late"));
    EXPECT_EQ(target.id(), "00000000-0000-0000-0000-000000000007");
    EXPECT_EQ(target.all_values(), "TOPIC: abc");

    EventImpl::execute_handler(target);  // the handler was copied too
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.type, Event::SUBSCRIBE);
    EXPECT_EQ(seen.topic, "abc");
    EventImpl::execute_handler(source);  // null callback: nobody is told
    EXPECT_EQ(seen.calls, 1);
}

TEST(EventHandler, Printer) {
    int closure = 0;
    std::ostringstream expected, os;
    // The pointers are streamed as void* here too, since their printed form depends on the
    // standard library.
    expected << "{ callback [" << static_cast<void*>(nullptr) << "] closure ["
             << static_cast<void*>(&closure) << "] }";
    os << EventHandler{nullptr, &closure};
    EXPECT_EQ(os.str(), expected.str());
}
