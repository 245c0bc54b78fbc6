// The record consumer's subscription tables: client and server tags with LIFO
// reuse and iteration, held requests and their WARN line, the transitions of
// a server subscription driven by requests, cancels and clearing, record
// access with caching on and off, the callback guard, array requests whose
// element k fails, and the request and cancel frames a loopback record
// server receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_log_capture.h"
#include "rt_record_server.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Record.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RT_RequestRep.h"
#include "vorn/rtclients/internal/vorn_RT_ConsumerImpl.h"
#include "vorn/rtclients/vorn_RT_Consumer.h"
#include "vorn/sys/vorn_sys_tcp.h"

namespace {

using qv_test::LogCapture;
using rt_peer::RecordServer;
using vorn::RT_Consumer;
using vorn::RT_ConsumerImpl;
using vorn::RT_Message;
using vorn::RT_Record;
using vorn::RT_Request;
using vorn::RT_RequestRep;
using vorn::SrvSubscription;

// A request's printed form ("REQ(T:1 K:A S:SVC snap:0)", "CXL(3)").
std::string subs_text(const RT_RequestRep& rep) {
    // Assigns the representation into a temporary request, because the stream operator used here
    // prints an RT_Request. Tests can then compare a whole request, tag and service included, as
    // one string.
    RT_Request r;
    *r.rep = rep;
    std::ostringstream os;
    os << r;
    return os.str();
}

// Counts whole lines equal to the text, so a line that merely contains it is not counted.
int subs_count(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// A consumer that is never connected: its engine offers "SVC" and its
// connection's request queue is read back instead of a communication thread.
struct SubsRig {
    // With no communication thread running, the rig opens the pipe between the application and
    // thread sockets itself. Offering "SVC" makes a request for it go to the connection's queue at
    // once, while one for another service is held.
    SubsRig() : eng(vorn::rt_consumer_engine(consumer)) {
        EXPECT_EQ(0, vorn::sys_tcp_pipe_open(&eng->connection.app_comm_sock,
                                             &eng->connection.thrd_comm_sock, false));
        eng->available_services.insert("SVC");
    }
    // The requests handed to the connection since the last call, printed.
    std::vector<std::string> sent() {
        // Plays the part of the communication thread: under the queue's lock it prints the
        // requests, then deletes them and empties the list. Printing has to come before the
        // delete. Since a call drains the queue, tests also call it with the result ignored, to
        // drop what their set-up sent.
        std::vector<std::string> out;
        vorn::ScopedLock<vorn::RequestQueue> guard(eng->connection.requests);
        for (const RT_RequestRep* rep : eng->connection.requests.list)
            out.push_back(subs_text(*rep));
        for (RT_RequestRep* rep : eng->connection.requests.list) delete rep;
        eng->connection.requests.list.clear();
        return out;
    }
    // The result code is dropped on purpose, because a held request returns an error and still
    // takes a tag. A return of -1 means that no tag was given out.
    int watch(const char* key, const char* service = "SVC") {
        int tag = -1;
        consumer.request(RT_Request(service, key, false), nullptr, nullptr, &tag);
        return tag;
    }
    // Goes from client tag to server tag to subscription, so the client tag must be in use. After
    // a cancel the tests index srv_subs directly instead.
    SrvSubscription* srv_of(int ctag) { return eng->srv_subs[eng->clnt_subs[ctag]->srv_tag]; }
    // num_tags returns the number of clients and reports the server subscriptions through its
    // pointer; only the second number is wanted here.
    unsigned srv_in_use() {
        unsigned n = 0;
        eng->num_tags(&n);
        return n;
    }

    // Must stay declared before eng, whose initializer takes the engine out of this consumer.
    RT_Consumer consumer;
    RT_ConsumerImpl* eng;
};

// ---- tags -------------------------------------------------------------------

TEST(RtConsumerSubsTags, AllocationLifoReuseAndIteration) {
    SubsRig rig;
    int tags[4] = {0, 0, 0, 0};
    // Four requests for one record still open four server subscriptions, because streams are
    // merged only when a second image arrives, and none arrives here.
    for (int& t : tags) t = rig.watch("K");
    EXPECT_EQ(tags[0], 1);  // tag 0 is never handed out
    EXPECT_EQ(tags[3], 4);
    unsigned srv = 0;
    EXPECT_EQ(rig.consumer.get_next_tag(0, &srv), 1);
    EXPECT_EQ(srv, 1u);

    // Freed tags come back most recent first, then new ones follow.
    EXPECT_EQ(rig.consumer.cancel(2, nullptr), vorn::RT_NO_ERROR);
    EXPECT_EQ(rig.consumer.cancel(3, nullptr), vorn::RT_NO_ERROR);
    unsigned nsrv = 0;
    EXPECT_EQ(rig.consumer.num_tags(&nsrv), 2u);
    EXPECT_EQ(nsrv, 4u);  // the two cancelled streams wait for their close
    // With tags 2 and 3 cancelled the walk goes 1, 4, 0. A start below zero behaves like 0 and
    // finds the first tag in use.
    EXPECT_EQ(rig.consumer.get_next_tag(0, nullptr), 1);
    EXPECT_EQ(rig.consumer.get_next_tag(1, nullptr), 4);
    EXPECT_EQ(rig.consumer.get_next_tag(4, nullptr), 0);
    EXPECT_EQ(rig.consumer.get_next_tag(-5, nullptr), 1);
    // Tags were freed in the order 2, 3, so 3 comes back first, then 2. With the free list empty
    // the next tag is 5, one past the highest given out.
    EXPECT_EQ(rig.watch("K"), 3);
    EXPECT_EQ(rig.watch("K"), 2);
    EXPECT_EQ(rig.watch("K"), 5);
    EXPECT_EQ(rig.consumer.get_next_tag(3, &srv), 4);
    EXPECT_EQ(srv, 4u);

    // Server tags freed by a cancel are reused the same way.
    rig.srv_of(5)->state = SrvSubscription::STATE_STALE_DISCONNECTED;
    // Forced into this state, a subscription is freed as soon as its last client cancels. A live
    // one would send a cancel and keep its server tag until the server's close came.
    rig.srv_of(1)->state = SrvSubscription::STATE_STALE_DISCONNECTED;
    // Read before the cancels, which give up the client entries. Client and server tags no longer
    // match here: server tags 1 to 4 were still in use when clients 3, 2 and 5 were added.
    const int s5 = rig.eng->clnt_subs[5]->srv_tag;
    const int s1 = rig.eng->clnt_subs[1]->srv_tag;
    // Frees s5 and then s1, so take_srv_tag has to give s1 first and s5 second.
    rig.consumer.cancel(5, nullptr);
    rig.consumer.cancel(1, nullptr);
    EXPECT_EQ(rig.eng->take_srv_tag(), s1);
    EXPECT_EQ(rig.eng->take_srv_tag(), s5);
}

// Iteration from the last tag in use and from the top of the int range
// ends at 0, leaving the server tag untouched.
TEST(RtConsumerSubsTags, IterationPastTheLastTagEndsAtZero) {
    SubsRig rig;
    ASSERT_EQ(rig.watch("K"), 1);
    ASSERT_EQ(rig.watch("L"), 2);
    ASSERT_EQ(rig.watch("M"), 3);
    // Tag 3 is the last in use, so nothing follows it. INT_MAX has no successor in an int, so a
    // search that began at after + 1 without a check would overflow.
    for (int after : {3, INT_MAX - 1, INT_MAX}) {
        SCOPED_TRACE(after);
        // A value that is no server tag in this rig, so that any write to the out-parameter shows.
        unsigned srv = 77;
        EXPECT_EQ(rig.consumer.get_next_tag(after, &srv), 0);
        EXPECT_EQ(srv, 77u);
    }
    unsigned srv = 0;
    EXPECT_EQ(rig.consumer.get_next_tag(2, &srv), 3);
    EXPECT_EQ(srv, 3u);
}

TEST(RtConsumerSubsTags, InvalidTagsAreRefusedAndChangeNothing) {
    SubsRig rig;
    ASSERT_EQ(rig.watch("K"), 1);
    ASSERT_EQ(rig.watch("L"), 2);
    rig.consumer.cancel(2, nullptr);
    // Drops the two requests and the cancel of the set-up, so that the check for an empty queue at
    // the end sees only what the refused calls sent.
    rig.sent();
    int marker = 0;
    const RT_Record sentinel;
    // Tag 0 is never given out, -1 is negative, 2 has been cancelled, and 3 lies past the last tag
    // allocated.
    for (int bad : {0, -1, 2, 3}) {
        SCOPED_TRACE(bad);
        LogCapture log;
        void* closure = &marker;
        EXPECT_EQ(rig.consumer.cancel(bad, &closure), vorn::RT_E_INVAL);
        EXPECT_EQ(closure, nullptr);
        closure = &marker;
        EXPECT_EQ(rig.consumer.update_cb(bad, nullptr, nullptr, &closure), vorn::RT_E_INVAL);
        EXPECT_EQ(closure, nullptr);
        const RT_Record* r = &sentinel;
        closure = &marker;
        EXPECT_EQ(rig.consumer.get_record(bad, &r, &closure), vorn::RT_E_INVAL);
        // On a bad tag the record pointer is left as it was, whereas the closure is set to null.
        // With caching turned off it is the other way round, as GetRecordWithCachingOnAndOff
        // shows.
        EXPECT_EQ(r, &sentinel);
        EXPECT_EQ(closure, nullptr);
        // One line from each of the three calls above: cancel, update_cb and get_record.
        EXPECT_EQ(subs_count(log.snapshot(), "Invalid client tag: " + std::to_string(bad)), 3);
    }
    unsigned nsrv = 0;
    EXPECT_EQ(rig.consumer.num_tags(&nsrv), 1u);
    // Client 1's stream and the stream of the cancelled client 2, which waits for its close, make
    // two.
    EXPECT_EQ(nsrv, 2u);
    EXPECT_TRUE(rig.sent().empty());
}

// ---- requests -----------------------------------------------------------------

void subs_nop_cb(int, const RT_Message*, const RT_Record*, void*) {}

TEST(RtConsumerSubsRequests, SentOrHeldByService) {
    SubsRig rig;
    int tag = -1;
    RT_Request snap("", "A.B", true);
    snap.set_options("opt");
    // The error code does not mean that the request was refused: it has taken tag 1 and is held
    // until its service is offered. A caller has to keep the tag.
    EXPECT_EQ(rig.consumer.request(snap, nullptr, nullptr, &tag), vorn::RT_E_NO_CONN);
    EXPECT_EQ(tag, 1);  // the empty service became the default "HXQ1", not offered
    EXPECT_EQ(rig.srv_of(1)->state, SrvSubscription::STATE_PENDING_SERVICE_ATTACH);
    EXPECT_EQ(rig.srv_of(1)->service, "HXQ1");

    rig.eng->default_service = "SVC";
    int closure_val = 0;
    // Still not connected, yet this one succeeds and is sent: whether a request goes out depends
    // on its service being offered. The connected flag only chooses between RT_E_NO_CONN and
    // RT_E_NO_SERV for a request that is held.
    EXPECT_EQ(rig.consumer.request(snap, subs_nop_cb, &closure_val, &tag), vorn::RT_NO_ERROR);
    EXPECT_EQ(tag, 2);
    EXPECT_EQ(rig.srv_of(2)->state, SrvSubscription::STATE_PENDING_CONNECT);
    EXPECT_EQ(rig.eng->clnt_subs[2]->req.get_tag(), 2);
    EXPECT_EQ(rig.sent(), std::vector<std::string>{"REQ(T:2 K:A.B S:SVC snap:1 o:opt)"});

    // Connected but the service is not offered: RT_E_NO_SERV and the WARN
    // line with the token shown by its size only.
    rig.eng->is_connected = true;
    // The token has six characters, which the log line gives as sz=6. The loop further down checks
    // that the text itself is in none of the captured lines.
    RT_Request tok("NOPE", "C.D", false, RT_Request::SYMBOL_TYPE_UNKNOWN, nullptr, "secret");
    LogCapture log;
    EXPECT_EQ(rig.consumer.request(tok, nullptr, nullptr, &tag), vorn::RT_E_NO_SERV);
    EXPECT_EQ(tag, 3);
    EXPECT_EQ(
        subs_count(log.snapshot(),
                   "RT: No service, queuing req:REQ(T:3 K:C.D S:NOPE snap:0 a:{OPAQUE sz=6})"),
        1);
    for (const std::string& l : log.snapshot()) EXPECT_EQ(l.find("secret"), std::string::npos);
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_EQ(rig.consumer.num_tags(nullptr), 3u);

    // Closure out-parameters of update_cb and get_record.
    void* old = nullptr;
    int other = 0;
    // Swaps callback and closure in one call and hands back the old closure, so that the caller
    // can release what it pointed to.
    EXPECT_EQ(rig.consumer.update_cb(2, nullptr, &other, &old), vorn::RT_NO_ERROR);
    EXPECT_EQ(old, &closure_val);
    EXPECT_EQ(rig.eng->clnt_subs[2]->closure, &other);
}

// An array request whose element k fails: the elements before it are sent,
// element k is held, the ones after it take nothing; a refused element
// (no tag pointer) takes no tag.
TEST(RtConsumerSubsRequests, ArrayElementFailureSendsTheAcceptedOnes) {
    struct Case {
        const char* name;
        bool connected;
        const char* second_service;  // null: its tag pointer is missing
        vorn::rt_errno result;
        std::vector<int> tags;  // what the three tag pointers hold afterwards
        unsigned clients;
    };
    // In the second row K0 is sent, K1 is held under tag 2 and K2 is never reached, so the
    // pointers hold 1, 2, -7 and two clients exist. In the last row K1 is refused before it takes
    // a tag, which leaves 1, -7, -7 and one client.
    const Case cases[] = {
        {"all offered", true, "SVC", vorn::RT_NO_ERROR, {1, 2, 3}, 3},
        {"second not offered", true, "NOPE", vorn::RT_E_NO_SERV, {1, 2, -7}, 2},
        {"second, not connected", false, "NOPE", vorn::RT_E_NO_CONN, {1, 2, -7}, 2},
        {"second refused", true, nullptr, vorn::RT_E_INVAL, {1, -7, -7}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubsRig rig;
        rig.eng->is_connected = c.connected;
        RT_Request r0("SVC", "K0", false);
        RT_Request r1(c.second_service ? c.second_service : "SVC", "K1", false);
        RT_Request r2("SVC", "K2", true);
        RT_Request* reqs[3] = {&r0, &r1, &r2};
        // -7 is never a tag, so an element still holding it afterwards shows that its pointer was
        // not written.
        int got[3] = {-7, -7, -7};
        int* ptrs[3] = {&got[0], c.second_service ? &got[1] : nullptr, &got[2]};
        int cl[3];
        void* closures[3] = {&cl[0], &cl[1], &cl[2]};
        EXPECT_EQ(rig.eng->request(reqs, subs_nop_cb, closures, ptrs, 3), c.result);
        EXPECT_EQ(std::vector<int>(got, got + 3), c.tags);
        EXPECT_EQ(rig.consumer.num_tags(nullptr), c.clients);
        // The first request is expected in all the cases, because a later element's failure does
        // not take back the ones already accepted.
        std::vector<std::string> want = {"REQ(T:1 K:K0 S:SVC snap:0)"};
        if (c.result == vorn::RT_NO_ERROR) {
            want.push_back("REQ(T:2 K:K1 S:SVC snap:0)");
            want.push_back("REQ(T:3 K:K2 S:SVC snap:1)");
        }
        EXPECT_EQ(rig.sent(), want);
        EXPECT_EQ(rig.srv_of(1)->state, SrvSubscription::STATE_PENDING_CONNECT);
        EXPECT_EQ(rig.eng->clnt_subs[1]->closure, &cl[0]);
        // Two clients occur only where the second service is not offered. That second subscription
        // must be waiting for its service, not for an answer from the server.
        if (c.clients == 2u) {
            EXPECT_EQ(rig.srv_of(2)->state, SrvSubscription::STATE_PENDING_SERVICE_ATTACH);
        }
    }
    SubsRig empty;
    // With a count of zero the null arrays must not be read, and the result is success.
    EXPECT_EQ(empty.eng->request(nullptr, nullptr, nullptr, nullptr, 0), vorn::RT_NO_ERROR);
    EXPECT_TRUE(empty.sent().empty());
}

// ---- the state table --------------------------------------------------------

enum class SubsEvent {
    Request,
    LastCancel,
    CancelOneOfTwo,
    Clearing,
    Lost,       // every service lost
    ReRequest,  // "SVC" announced again
    // A data message for the subscription: complete; complete and stale;
    // neither complete nor closed; stale; complete and closed.
    MsgImage,
    MsgStaleImage,
    MsgPlain,
    MsgStale,
    MsgClosed,
};

// Builds a message for server tag 1, the one subscription a table row has. MsgPlain sets none of
// the flags, and MsgClosed is both complete and closed. The single field keeps the message from
// being empty.
RT_Message subs_event_msg(SubsEvent ev) {
    RT_Message m;
    m.set_key("K");
    EXPECT_EQ(vorn::RT_NO_ERROR, m.append(1, "v", 1));
    m.set_tag(1);
    m.set_complete(ev == SubsEvent::MsgImage || ev == SubsEvent::MsgStaleImage ||
                   ev == SubsEvent::MsgClosed);
    m.set_close(ev == SubsEvent::MsgClosed);
    if (ev == SubsEvent::MsgStaleImage || ev == SubsEvent::MsgStale) m.set_stale(true, "old");
    return m;
}

// One transition: a subscription brought to `from` (-1: free), then `event`.
struct SubsTransitionRow {
    const char* name;
    int from;
    SubsEvent event;
    int to;     // -1: freed
    // Read only for the Request event, where it makes the test ask for "NOPE" instead of "SVC".
    bool held;  // a request whose service is not offered
    std::vector<std::string> sent;
    bool map_entry;     // srv_sub_map still holds the record afterwards
    const char* error;  // the one ERROR line, or its start
};

TEST(RtConsumerSubsStates, TransitionTable) {
    using S = SrvSubscription;
    const std::vector<std::string> none;
    const std::vector<std::string> cxl = {"CXL(1)"};
    // Take "connected, last cancel": the stream starts with a map entry, the cancel sends CXL(1),
    // the entry is removed, and tag 1 stays in use as PENDING_DISCONNECT until the server closes
    // it. From STALE_DISCONNECTED or DISCONNECTED no stream is open on the server, so the same
    // cancel sends nothing and frees the tag at once.
    const SubsTransitionRow rows[] = {
        {"free, request, offered",
         -1,
         SubsEvent::Request,
         S::STATE_PENDING_CONNECT,
         false,
         {"REQ(T:1 K:K S:SVC snap:0)"},
         false,
         nullptr},
        {"free, request, not offered", -1, SubsEvent::Request, S::STATE_PENDING_SERVICE_ATTACH,
         true, none, false, nullptr},
        {"held, last cancel", S::STATE_PENDING_SERVICE_ATTACH, SubsEvent::LastCancel, -1, false,
         none, false, nullptr},
        {"pending, last cancel", S::STATE_PENDING_CONNECT, SubsEvent::LastCancel,
         S::STATE_PENDING_DISCONNECT, false, cxl, false, nullptr},
        {"connected, last cancel", S::STATE_CONNECTED, SubsEvent::LastCancel,
         S::STATE_PENDING_DISCONNECT, false, cxl, false, nullptr},
        {"stale connected, last cancel", S::STATE_STALE_CONNECTED, SubsEvent::LastCancel,
         S::STATE_PENDING_DISCONNECT, false, cxl, false, nullptr},
        {"connected, one of two cancels", S::STATE_CONNECTED, SubsEvent::CancelOneOfTwo,
         S::STATE_CONNECTED, false, none, true, nullptr},
        {"pending disconnect, last cancel", S::STATE_PENDING_DISCONNECT, SubsEvent::LastCancel,
         S::STATE_PENDING_DISCONNECT, false, none, false,
         "cancel_server on empty, or cancelled already tag:1"},
        {"stale disconnected, last cancel", S::STATE_STALE_DISCONNECTED, SubsEvent::LastCancel, -1,
         false, none, false, nullptr},
        {"disconnected, last cancel", S::STATE_DISCONNECTED, SubsEvent::LastCancel, -1, false, none,
         true, nullptr},
        {"unknown state, last cancel", 9, SubsEvent::LastCancel, 9, false, none, false,
         "Unknown tag state: 9 tag:1"},
        {"connected, clearing", S::STATE_CONNECTED, SubsEvent::Clearing, -1, false, none, false,
         nullptr},
        {"held, re-request",
         S::STATE_PENDING_SERVICE_ATTACH,
         SubsEvent::ReRequest,
         S::STATE_PENDING_CONNECT,
         false,
         {"REQ(T:1 K:K S:SVC snap:0)"},
         false,
         nullptr},
        {"held, lost", S::STATE_PENDING_SERVICE_ATTACH, SubsEvent::Lost,
         S::STATE_PENDING_SERVICE_ATTACH, false, none, false, "Service: ALL is disconnected"},
        {"pending, image", S::STATE_PENDING_CONNECT, SubsEvent::MsgImage, S::STATE_CONNECTED, false,
         none, true, nullptr},
        {"pending, stale image", S::STATE_PENDING_CONNECT, SubsEvent::MsgStaleImage,
         S::STATE_STALE_CONNECTED, false, none, true, nullptr},
        {"pending, partial", S::STATE_PENDING_CONNECT, SubsEvent::MsgPlain,
         S::STATE_PENDING_CONNECT, false, none, false, nullptr},
        {"pending, closed", S::STATE_PENDING_CONNECT, SubsEvent::MsgClosed, S::STATE_DISCONNECTED,
         false, none, false, nullptr},
        {"pending, lost", S::STATE_PENDING_CONNECT, SubsEvent::Lost, S::STATE_STALE_DISCONNECTED,
         false, none, false, "Service: ALL is disconnected"},
        {"connected, update", S::STATE_CONNECTED, SubsEvent::MsgPlain, S::STATE_CONNECTED, false,
         none, true, nullptr},
        {"connected, stale update", S::STATE_CONNECTED, SubsEvent::MsgStale,
         S::STATE_STALE_CONNECTED, false, none, true, nullptr},
        {"stale connected, update", S::STATE_STALE_CONNECTED, SubsEvent::MsgPlain,
         S::STATE_CONNECTED, false, none, true, nullptr},
        {"connected, closed", S::STATE_CONNECTED, SubsEvent::MsgClosed, S::STATE_DISCONNECTED,
         false, none, true, nullptr},
        {"connected, lost", S::STATE_CONNECTED, SubsEvent::Lost, S::STATE_STALE_DISCONNECTED, false,
         none, false, "Service: ALL is disconnected"},
        {"stale connected, lost", S::STATE_STALE_CONNECTED, SubsEvent::Lost,
         S::STATE_STALE_DISCONNECTED, false, none, false, "Service: ALL is disconnected"},
        {"pending disconnect, closed", S::STATE_PENDING_DISCONNECT, SubsEvent::MsgClosed, -1, false,
         none, false, nullptr},
        {"pending disconnect, update", S::STATE_PENDING_DISCONNECT, SubsEvent::MsgPlain,
         S::STATE_PENDING_DISCONNECT, false, none, false, nullptr},
        {"pending disconnect, lost", S::STATE_PENDING_DISCONNECT, SubsEvent::Lost, -1, false, none,
         false, "Service: ALL is disconnected"},
        {"stale disconnected, re-request",
         S::STATE_STALE_DISCONNECTED,
         SubsEvent::ReRequest,
         S::STATE_PENDING_CONNECT,
         false,
         {"REQ(T:1 K:K S:SVC snap:0)"},
         false,
         nullptr},
        {"held, update", S::STATE_PENDING_SERVICE_ATTACH, SubsEvent::MsgPlain,
         S::STATE_PENDING_SERVICE_ATTACH, false, cxl, false,
         "NOT_POSSIBLE, investigate bad state ASAP M:"},
        {"stale disconnected, update", S::STATE_STALE_DISCONNECTED, SubsEvent::MsgPlain,
         S::STATE_STALE_DISCONNECTED, false, cxl, false,
         "NOT_POSSIBLE, investigate bad state ASAP M:"},
        {"disconnected, update", S::STATE_DISCONNECTED, SubsEvent::MsgPlain, S::STATE_DISCONNECTED,
         false, cxl, true, "NOT_POSSIBLE, investigate bad state ASAP M:"},
        {"disconnected, closed", S::STATE_DISCONNECTED, SubsEvent::MsgClosed, S::STATE_DISCONNECTED,
         false, none, true, "NOT_POSSIBLE, investigate bad state ASAP M:"},
    };
    for (const SubsTransitionRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new rig for each row keeps the tag numbers fixed: the one subscription is always 1,
        // which the expected texts and the checks below rely on.
        SubsRig rig;
        // Captures at ERROR level, so the WARN line for a request held without its service does
        // not upset the line counts.
        LogCapture log(vorn::VORN_LOG_ERROR);
        int first = -1;
        int second = -1;
        if (row.from >= 0) {
            first = rig.watch("K");
            if (row.event == SubsEvent::CancelOneOfTwo) {
                // A second client attached to the same stream.
                second = static_cast<int>(rig.eng->clnt_subs.size());
                // Built by hand, because a second watch would open a stream of its own and the two
                // would merge only on an image.
                rig.eng->clnt_subs.push_back(new vorn::ClntSubscription);
                vorn::ClntSubscription* c2 = rig.eng->clnt_subs[second];
                c2->tag = second;
                c2->srv_tag = 1;
                // insert returns the position of the new list entry, and the client keeps it to
                // name its own place in the stream's client list. It must refer to the same list
                // that srv_tag leads to.
                c2->tag_pointer =
                    rig.srv_of(first)->clnt_tags.insert(rig.srv_of(first)->clnt_tags.end(), second);
            }
            S* s = rig.srv_of(first);
            // The state is forced instead of reached through messages, so that each row tests one
            // transition alone. That also allows 9, which is no real state.
            s->state = static_cast<S::State>(row.from);
            s->key = "K";
            // Live streams own their record's map entry; a closed one keeps it at 0.
            if (row.from == S::STATE_CONNECTED || row.from == S::STATE_STALE_CONNECTED)
                rig.eng->srv_sub_map[vorn::SrvSubKey{"SVC", "K"}] = 1;
            if (row.from == S::STATE_DISCONNECTED)
                rig.eng->srv_sub_map[vorn::SrvSubKey{"SVC", "K"}] = 0;
            // Drops the request that the set-up's watch queued, so that row.sent covers the event
            // alone.
            rig.sent();
        }
        switch (row.event) {
            case SubsEvent::Request:
                first = rig.watch("K", row.held ? "NOPE" : "SVC");
                break;
            case SubsEvent::LastCancel:
                EXPECT_EQ(rig.consumer.cancel(first, nullptr), vorn::RT_NO_ERROR);
                break;
            case SubsEvent::CancelOneOfTwo:
                EXPECT_EQ(rig.consumer.cancel(second, nullptr), vorn::RT_NO_ERROR);
                break;
            case SubsEvent::Clearing:
                // The tables are cleared and then given their reserved entries again, the same
                // pair of calls that subs_guard_cb makes inside a callback.
                rig.eng->clear_subscriptions();
                rig.eng->add_reserved_entries();
                break;
            case SubsEvent::Lost:
                // An empty service name stands for all services, hence the "ALL" in the expected
                // log line.
                EXPECT_EQ(rig.eng->handle_server_disconnect(""), vorn::RT_NO_ERROR);
                break;
            case SubsEvent::ReRequest:
                rig.eng->handle_server_reconnect("SVC");
                break;
            default: {
                // Allocated on the heap because handle_data_msg may keep the message. If it sets
                // taken, the message is no longer the test's to delete; if not, it is deleted
                // below.
                RT_Message* m = new RT_Message(subs_event_msg(row.event));
                bool taken = false;
                // Set by hand, because the handler is called directly and not from dispatch, and
                // reset once it returns.
                rig.eng->in_dispatch = true;
                EXPECT_EQ(rig.eng->handle_data_msg(rig.eng->srv_subs[1], m, &taken),
                          vorn::RT_NO_ERROR);
                rig.eng->in_dispatch = false;
                if (!taken) delete m;
            }
        }
        EXPECT_EQ(rig.sent(), row.sent);
        // Looks only at whether the key is present, not at its value. A closed stream's entry of 0
        // therefore counts as kept, as in "disconnected, last cancel".
        EXPECT_EQ(rig.eng->srv_sub_map.count(vorn::SrvSubKey{"SVC", "K"}) != 0, row.map_entry);
        const std::vector<std::string> lines = log.snapshot();
        EXPECT_EQ(lines.size(), row.error ? 1u : 0u);
        if (row.error && !lines.empty()) {
            // Compares only the start of the line, because some of the messages go on with a dump
            // of the data message.
            EXPECT_EQ(lines[0].compare(0, strlen(row.error), row.error), 0) << lines[0];
        }
        if (row.to < 0) {
            EXPECT_EQ(rig.srv_in_use(), 0u);
            // After clearing there may be no slot 1 left to look at, while a cancel or a close
            // leaves the slot in the table.
            if (rig.eng->srv_subs.size() > 1) {
                EXPECT_EQ(rig.eng->srv_subs[1]->tag, -1);
                EXPECT_EQ(rig.eng->srv_subs[1]->state, S::STATE_EMPTY);
                EXPECT_TRUE(rig.eng->srv_subs[1]->key.empty());
                // A freed subscription keeps its slot, blanked, and its number goes on the free
                // list. The table therefore does not shrink, and the next request takes tag 1
                // again.
                EXPECT_EQ(rig.eng->free_srv_tags, std::vector<int>{1});
            }
        } else {
            // Slot 0, which is never given out, and slot 1. An ASSERT is used because the lines
            // below index slot 1.
            ASSERT_EQ(rig.eng->srv_subs.size(), 2u);
            EXPECT_EQ(rig.eng->srv_subs[1]->tag, 1);
            // Compared as an int because one row expects the value 9 to be left alone.
            EXPECT_EQ(static_cast<int>(rig.eng->srv_subs[1]->state), row.to);
            EXPECT_EQ(rig.srv_in_use(), 1u);
        }
    }
}

// ---- record access and the callback guard -----------------------------------

RT_Message subs_msg(const std::string& key, int fields) {
    RT_Message m;
    m.set_key(key.c_str());
    // Fields are numbered from 1, so a count of 0 gives a message with a key and no fields.
    for (int f = 1; f <= fields; ++f) EXPECT_EQ(vorn::RT_NO_ERROR, m.append(f, "v", 1));
    return m;
}

TEST(RtConsumerSubsRecords, GetRecordWithCachingOnAndOff) {
    SubsRig rig;
    int closure_val = 0;
    int tag = -1;
    rig.consumer.request(RT_Request("SVC", "K", false), subs_nop_cb, &closure_val, &tag);
    const RT_Record* r = nullptr;
    void* closure = nullptr;
    RT_Record copy;
    {
        LogCapture log(vorn::VORN_LOG_WARN);
        // A valid tag without a record is RT_E_NOT_FOUND, not RT_E_INVAL. The closure is handed
        // back all the same, so the caller can still tell which client it asked about.
        EXPECT_EQ(rig.consumer.get_record(tag, &r, &closure), vorn::RT_E_NOT_FOUND);
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(closure, &closure_val);
        EXPECT_EQ(rig.consumer.get_record(tag, copy, nullptr), vorn::RT_E_NOT_FOUND);
        EXPECT_EQ(subs_count(log.snapshot(), "Record for tag: 1 has not arrived, return NULL"), 2);
    }
    // A record owning a message without fields: found by pointer, not copied.
    rig.srv_of(tag)->rec->adopt(new RT_Message(subs_msg("K", 0)));
    // The two forms differ here: the pointer form succeeds as soon as the record owns a message,
    // while the copying form reports RT_E_NOT_FOUND for a record without fields.
    EXPECT_EQ(rig.consumer.get_record(tag, &r, nullptr), vorn::RT_NO_ERROR);
    EXPECT_EQ(r, rig.srv_of(tag)->rec);
    EXPECT_EQ(rig.consumer.get_record(tag, copy, nullptr), vorn::RT_E_NOT_FOUND);

    ASSERT_EQ(rig.srv_of(tag)->rec->apply(subs_msg("K", 3), true), vorn::RT_NO_ERROR);
    EXPECT_EQ(rig.consumer.get_record(tag, copy, nullptr), vorn::RT_NO_ERROR);
    EXPECT_EQ(copy.count(), 3);
    EXPECT_NE(&copy, rig.srv_of(tag)->rec);

    rig.consumer.enable_caching(false);
    // Starts as a non-null pointer, so that the check further down proves get_record cleared it.
    r = &copy;
    closure = nullptr;
    LogCapture quiet;
    EXPECT_EQ(rig.consumer.get_record(tag, &r, &closure), vorn::RT_E_INVAL);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(closure, &closure_val);
    EXPECT_EQ(rig.consumer.get_record(tag, copy, nullptr), vorn::RT_E_INVAL);
    // Asking with caching off logs nothing, unlike asking for a record that has not arrived.
    EXPECT_TRUE(quiet.snapshot().empty());
}

struct SubsGuardCall {
    RT_ConsumerImpl* eng;
    int action;  // 0 nothing, 1 cancel itself, 2 clear the tables
    int calls;
    int seen_tag;
};

// Runs inside invoke_cb and does what the closure's action says, to show that the subscription can
// be cancelled or cleared while invoke_cb is still using it.
void subs_guard_cb(int tag, const RT_Message*, const RT_Record*, void* closure) {
    SubsGuardCall* g = static_cast<SubsGuardCall*>(closure);
    ++g->calls;
    g->seen_tag = tag;
    if (g->action == 1) {
        EXPECT_EQ(g->eng->cancel(tag, nullptr), vorn::RT_NO_ERROR);
        // The closed stream stays until the callback returns.
        EXPECT_EQ(g->eng->srv_subs[1]->tag, 1);
        // The cancel is only noted here, because invoke_cb still holds a pointer to the
        // subscription. Freeing it at once would leave that pointer dangling, so invoke_cb does it
        // after the callback has returned.
        EXPECT_EQ(g->eng->srv_subs[1]->in_cb, SrvSubscription::CB_CANCELLED);
    } else if (g->action == 2) {
        // Here the subscription goes away under the running invoke_cb, which must notice and
        // return RT_E_NO_CONN without using it again.
        g->eng->clear_subscriptions();
        g->eng->add_reserved_entries();
    }
}

TEST(RtConsumerSubsRecords, CallbackGuard) {
    struct Case {
        const char* name;
        int action;
        vorn::rt_errno result;
        unsigned srv_after;
    };
    const Case cases[] = {
        {"plain call", 0, vorn::RT_NO_ERROR, 1},
        {"cancelled inside, closed stream", 1, vorn::RT_NO_ERROR, 0},
        {"tables cleared inside", 2, vorn::RT_E_NO_CONN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubsRig rig;
        SubsGuardCall g{rig.eng, c.action, 0, 0};
        int tag = -1;
        rig.consumer.request(RT_Request("SVC", "K", true), subs_guard_cb, &g, &tag);
        SrvSubscription* s = rig.srv_of(tag);
        // DISCONNECTED is chosen because a cancel outside a callback would free such a stream
        // immediately. That makes the delay visible: one subscription inside the callback, none
        // after it.
        s->state = SrvSubscription::STATE_DISCONNECTED;
        const RT_Message m = subs_msg("K", 1);
        rig.eng->in_dispatch = true;
        EXPECT_EQ(rig.eng->invoke_cb(s, tag, &m, s->rec), c.result);
        rig.eng->in_dispatch = false;
        EXPECT_EQ(g.calls, 1);
        EXPECT_EQ(g.seen_tag, tag);
        EXPECT_EQ(rig.srv_in_use(), c.srv_after);
        // s is read only for the plain call. In the other two cases the subscription has been
        // freed or its table cleared, so the pointer must not be used.
        if (c.action == 0) {
            EXPECT_EQ(s->in_cb, SrvSubscription::CB_NONE);
        }
    }
    SubsRig rig;
    int tag = -1;
    // A client without a callback: invoke_cb has nothing to call and reports success.
    rig.consumer.request(RT_Request("SVC", "K", true), nullptr, nullptr, &tag);
    const RT_Message m = subs_msg("K", 1);
    EXPECT_EQ(rig.eng->invoke_cb(rig.srv_of(tag), tag, &m, rig.srv_of(tag)->rec),
              vorn::RT_NO_ERROR);
}

// ---- on the wire --------------------------------------------------------------

// The 'Q' frames the server received, printed, and the raw frame of each.
std::vector<std::string> subs_wire(const RecordServer& server, std::vector<std::string>* raw) {
    std::vector<std::string> out;
    for (const rt_peer::ReceivedFrame& f : server.frames()) {
        // Skips the other frame types, such as the login. The raw bytes are collected only for the
        // same 'Q' frames, so entry i of raw belongs to entry i of the result.
        if (f.type != 'Q') continue;
        // A frame that could not be decoded stays in the list as a word no request prints as, so
        // the comparison fails instead of losing it silently.
        out.push_back(f.decoded ? subs_text(f.request) : "undecoded");
        if (raw != nullptr) raw->push_back(f.raw);
    }
    return out;
}

// A request held before connect goes out with the login; single and array
// requests follow in order; a failing array element holds itself after the
// accepted ones went out; a cancel is a bare CANCEL with the server tag; a
// held request's cancel sends nothing.
TEST(RtConsumerSubsWire, RequestAndCancelFrames) {
    rt_peer::LoginScript script;
    script.user = "alice";
    script.serial = "77";
    script.password = "pw";
    script.services = {"SVC"};
    RecordServer server(script);
    ASSERT_TRUE(server.start());

    RT_Consumer consumer;
    RT_ConsumerImpl* eng = vorn::rt_consumer_engine(consumer);
    // Set before connect, on the connection that the engine owns.
    eng->connection.connect_retry_timer_param = 1;
    eng->connection.connect_wait_time_param = 5;
    ASSERT_EQ(consumer.set_connection_info(server.host().c_str(), "alice-77", "pw"),
              vorn::RT_NO_ERROR);
    int tag = -1;
    // Held under tag 1 although the result is an error. Once the login announces "SVC" it goes out
    // first, which is why it heads the expected list.
    EXPECT_EQ(consumer.request(RT_Request("SVC", "EARLY", false), nullptr, nullptr, &tag),
              vorn::RT_E_NO_CONN);
    EXPECT_EQ(tag, 1);
    ASSERT_EQ(consumer.connect(false, "2.1", "gcc7_x86_linux64"), vorn::RT_NO_ERROR);

    EXPECT_EQ(consumer.request(RT_Request("SVC", "A", false), nullptr, nullptr, &tag),
              vorn::RT_NO_ERROR);
    EXPECT_EQ(tag, 2);
    EXPECT_EQ(consumer.request(RT_Request("", "B", true), nullptr, nullptr, &tag),
              vorn::RT_E_NO_SERV);  // the default service "HXQ1" is not offered
    EXPECT_EQ(tag, 3);
    RT_Request c("SVC", "C", false);
    RT_Request d("SVC", "D", true);
    RT_Request e("NOPE", "E", false);
    RT_Request* reqs[3] = {&c, &d, &e};
    int t[3] = {0, 0, 0};
    int* ptrs[3] = {&t[0], &t[1], &t[2]};
    // Elements 4 and 5 are sent although the call returns RT_E_NO_SERV. Element 6 is held, so it
    // never appears in the expected frames, and neither does its cancel.
    EXPECT_EQ(eng->request(reqs, nullptr, nullptr, ptrs, 3), vorn::RT_E_NO_SERV);
    EXPECT_EQ(std::vector<int>(t, t + 3), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(consumer.cancel(2, nullptr), vorn::RT_NO_ERROR);
    EXPECT_EQ(consumer.cancel(3, nullptr), vorn::RT_NO_ERROR);  // held: nothing to send
    EXPECT_EQ(consumer.cancel(6, nullptr), vorn::RT_NO_ERROR);

    const std::vector<std::string> want = {
        "REQ(T:1 K:EARLY S:SVC snap:0)",
        "REQ(T:2 K:A S:SVC snap:0)",
        "REQ(T:4 K:C S:SVC snap:0)",
        "REQ(T:5 K:D S:SVC snap:1)",
        "CXL(2)",
    };
    std::vector<std::string> raw;
    // The frames are sent by another thread, so the test polls for up to 200 x 10 ms = 2 s. The
    // comparison that follows also fails if an extra frame has arrived by then.
    for (int i = 0; i < 200 && subs_wire(server, nullptr).size() < want.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(subs_wire(server, &raw), want);
    // Keeps raw.back() from being called on an empty vector. The frame below has 18 bytes: 4 for
    // type and length, then 4 for the tag, 1 for CANCEL, 1 for the symbol type and 2 for each of
    // four empty texts, which makes the 14 of its length. The size is passed explicitly because
    // the literal contains zero bytes.
    ASSERT_EQ(raw.size(), want.size());
    // 'Q', length 14, tag 2, CANCEL, symbol type 0, four empty texts.
    EXPECT_EQ(raw.back(), std::string("Q\x00\x00\x0e\x00\x00\x00\x02\x03\x00\x00\x00\x00\x00"
                                      "\x00\x00\x00\x00",
                                      18));
    EXPECT_EQ(consumer.disconnect(false), vorn::RT_NO_ERROR);
}

struct SubsSeen {
    int tag;
    std::string key;
    int fields;  // of the record passed
};

void subs_record_cb(int tag, const RT_Message* msg, const RT_Record* rec, void* closure) {
    // Takes the field count from the record, not from the message, so an update with one field
    // shows the merged total. A null key is stored as an empty string.
    static_cast<std::vector<SubsSeen>*>(closure)->push_back(
        {tag, msg->get_key() ? msg->get_key() : "", rec->count()});
}

// Records the call, then cancels `victim` (another client of the stream).
struct SubsCancelOther {
    RT_Consumer* consumer;
    int victim;
    // The same vector the plain callback fills, so calls through either callback stay in one
    // order.
    std::vector<SubsSeen>* seen;
};

void subs_cancel_other_cb(int tag, const RT_Message* msg, const RT_Record* rec, void* closure) {
    SubsCancelOther* c = static_cast<SubsCancelOther*>(closure);
    // Recorded before the cancel, so the call is on the list whatever the cancel does to the
    // stream.
    subs_record_cb(tag, msg, rec, c->seen);
    EXPECT_EQ(c->consumer->cancel(c->victim, nullptr), vorn::RT_NO_ERROR);
}

// The key is always "A", the record both clients ask for. The tag is the server's, so it chooses
// the stream and not the client.
vorn::RT_Message subs_server_msg(int tag, bool complete, bool closed,
                                 const std::vector<std::pair<int, std::string>>& fields) {
    vorn::RT_Message m = RecordServer::data_message(tag, "A", complete, fields);
    m.set_complete(complete);
    m.set_close(closed);
    return m;
}

// Two requests for one record: two streams until the second's image finds
// the first, then the second client moves to the first stream, the second
// stream is cancelled on the wire and freed by its close; updates reach both
// clients, the most recent first, each with its own tag.
TEST(RtConsumerSubsWire, SecondRequestMergesIntoTheLiveStream) {
    rt_peer::LoginScript script;
    script.user = "alice";
    script.serial = "77";
    script.password = "pw";
    script.services = {"SVC"};
    RecordServer server(script);
    ASSERT_TRUE(server.start());
    RT_Consumer consumer;
    RT_ConsumerImpl* eng = vorn::rt_consumer_engine(consumer);
    eng->connection.connect_retry_timer_param = 1;
    eng->connection.connect_wait_time_param = 5;
    ASSERT_EQ(consumer.set_connection_info(server.host().c_str(), "alice-77", "pw"),
              vorn::RT_NO_ERROR);
    ASSERT_EQ(consumer.connect(false, "2.1", "gcc7_x86_linux64"), vorn::RT_NO_ERROR);

    std::vector<SubsSeen> seen;
    int t1 = -1;
    int t2 = -1;
    ASSERT_EQ(consumer.request(RT_Request("SVC", "A", false), subs_record_cb, &seen, &t1),
              vorn::RT_NO_ERROR);
    ASSERT_EQ(consumer.request(RT_Request("SVC", "A", false), subs_record_cb, &seen, &t2),
              vorn::RT_NO_ERROR);
    // Both requests are open as separate streams at this point, because no image has arrived to
    // show that they are the same record.
    unsigned nsrv = 0;
    consumer.num_tags(&nsrv);
    EXPECT_EQ(nsrv, 2u);

    auto pump = [&](size_t callbacks) {
        // callbacks is the total since the start, not the number still to come: pump(4) after two
        // calls waits for two more. It gives up after about 40 x 50 ms = 2 s.
        for (int i = 0; i < 40 && seen.size() < callbacks; ++i) consumer.dispatch(50);
    };
    server.send_message(subs_server_msg(1, true, false, {{1, "a"}, {2, "b"}}));
    // This image is for server tag 2, but the record already has stream 1 live. Client t2 is moved
    // there, still gets its callback, and stream 2 is cancelled, which puts CXL(2) on the wire.
    server.send_message(subs_server_msg(2, true, false, {{1, "a"}, {2, "b"}}));
    pump(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].tag, t2);
    EXPECT_EQ(seen[1].fields, 2);
    EXPECT_EQ(eng->clnt_subs[t2]->srv_tag, 1);
    EXPECT_EQ(eng->srv_subs[1]->clnt_tags, (std::list<int>{t1, t2}));
    // Stream 2 keeps its tag until the server confirms the close, so a late message for tag 2
    // cannot reach a newer subscription.
    EXPECT_EQ(eng->srv_subs[2]->state, SrvSubscription::STATE_PENDING_DISCONNECT);
    for (int i = 0; i < 100 && subs_wire(server, nullptr).size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(subs_wire(server, nullptr),
              (std::vector<std::string>{"REQ(T:1 K:A S:SVC snap:0)", "REQ(T:2 K:A S:SVC snap:0)",
                                        "CXL(2)"}));

    // The second stream's close frees it; the update goes to both clients.
    server.send_message(subs_server_msg(2, true, true, {}));
    // Brings one new field to a record that has two, so both clients see 3. The close of stream 2
    // makes no callback, hence 2 + 2 = 4 calls in all.
    server.send_message(subs_server_msg(1, false, false, {{3, "c"}}));
    pump(4);
    ASSERT_EQ(seen.size(), 4u);
    // The client list is t1, t2 and is walked from its end, so t2 is told first.
    EXPECT_EQ(seen[2].tag, t2);
    EXPECT_EQ(seen[3].tag, t1);
    EXPECT_EQ(seen[2].fields, 3);
    EXPECT_EQ(consumer.num_tags(&nsrv), 2u);
    EXPECT_EQ(nsrv, 1u);
    EXPECT_EQ(consumer.get_next_tag(t1, &nsrv), t2);
    EXPECT_EQ(nsrv, 1u);

    // A client cancelled by an earlier callback for the same message is not
    // called; the stream stays live for the one left.
    SubsCancelOther other{&consumer, t1, &seen};
    void* old = nullptr;
    // Put on t2 because it is called first: its cancel then hits t1 before t1's turn for the same
    // message has come.
    ASSERT_EQ(consumer.update_cb(t2, subs_cancel_other_cb, &other, &old), vorn::RT_NO_ERROR);
    EXPECT_EQ(old, &seen);
    server.send_message(subs_server_msg(1, false, false, {{4, "d"}}));
    pump(5);
    // pump returns at the fifth call, so this further dispatch gives a wrong sixth call to t1 the
    // chance to show up before the size is checked.
    consumer.dispatch(50);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[4].tag, t2);
    EXPECT_EQ(consumer.num_tags(&nsrv), 1u);
    EXPECT_EQ(nsrv, 1u);
    // One of two clients has gone, so the stream is not cancelled and goes on serving t2.
    EXPECT_EQ(eng->srv_subs[1]->state, SrvSubscription::STATE_CONNECTED);
}

}  // namespace
