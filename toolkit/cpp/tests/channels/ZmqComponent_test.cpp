// The channel component base over real in-process ZeroMQ sockets: names and
// addresses, the request frames each operation sends, answers and their
// absence for asynchronous requests, the failures that must be answered
// rather than end the process or leave the requester waiting, and stop()
// waking the loop with its STOP request.
#include "private/channels/ZmqComponent.h"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../channel_test_util.h"

using Tervane::Quillora::Error;
using Tervane::Quillora::ZmqComponent;
using namespace channel_test;

namespace {

// Records every request it serves; a few types fail in chosen ways.
class Probe : public ZmqComponent {
public:
    // Kept well above the base's own request numbers, 0 to 7 in these tests, so that the base does
    // not take one of them for its own.
    enum : int32_t { REFUSE = 101, TRANSPORT_ERROR = 103, RESULTS = 104, THROW = 107, HOLD = 108 };

    Probe(const std::string& base, const Tervane::Quillora::SocketFactorySet& f,
          bool fail_init = false)
        : ZmqComponent(base, 0, f), m_fail_init(fail_init) {}
    // The component's thread calls the handler below and uses the members of this class, so it
    // must have ended before they are destroyed. Stopping in the base destructor would be too
    // late.
    ~Probe() override { stop(); }

    Recorder<std::vector<std::string>> requests;

    // Lets a HOLD request return.
    void release() {
        {
            // The flag is set under the lock and tested by the waiter's predicate, so a release
            // that comes before the wait is not lost. It is not reset: a later HOLD returns at
            // once.
            std::lock_guard<std::mutex> lock(m_hold_lock);
            m_released = true;
        }
        m_hold_cv.notify_all();
    }

protected:
    void init() override {
        if (m_fail_init) throw std::runtime_error("init failed");
    }
    void close_sockets() override {}
    // Runs on the component's own thread. Frame 0 is the request type; the flag frame that
    // precedes it on the wire is already gone.
    Error handle_control_message(zmq::multipart_t& request, zmq::multipart_t& results) override {
        std::vector<std::string> seen;
        for (size_t i = 0; i < request.size(); ++i) seen.push_back(request[i].to_string());
        // Recorded before the switch, so that requests which fail, throw or block are seen too.
        // The HOLD test relies on this to know that the thread has got here.
        requests.add(seen);
        switch (request_type(request)) {
            case REFUSE:
                // Removes the type frame, which leaves only the arguments for the error log to
                // list as request contents.
                request.pop();
                return Error(Error::ZQ_E_EXISTS, "refused");
            case TRANSPORT_ERROR:
                // The address has no transport, so the socket call throws EINVAL and the return
                // below is not reached; turning that into an answer is left to the base.
                m_factories.socket->create_shared(ZMQ_DEALER)->connect("no-such-transport");
                return Error();
            case RESULTS:
                results.addstr("r1");
                results.addstr("r2");
                return Error();
            case THROW:
                throw std::runtime_error("boom");
            case HOLD: {
                // Keeps the thread busy, away from its wait, until released.
                std::unique_lock<std::mutex> lock(m_hold_lock);
                m_hold_cv.wait(lock, [this] { return m_released; });
                break;
            }
        }
        return Error();
    }

private:
    bool m_fail_init;
    std::mutex m_hold_lock;
    std::condition_variable m_hold_cv;
    bool m_released = false;
};

class ComponentTest : public ::testing::Test {
protected:
    Tervane::Quillora::SocketFactorySet factories = make_factories();
    qdx::ISocket::ptr sender = factories.socket->create_shared(ZMQ_DEALER);

    // Sends raw frames to the component's control address and returns its
    // answer.
    zmq::multipart_t raw_exchange(ZmqComponent& c, zmq::multipart_t request) {
        // Connected for one exchange only and disconnected after it, so that the sender is free
        // for the component's own request calls. The component must have been started, or no
        // answer comes.
        sender->connect(c.control_address());
        sender->send(request, 0);
        zmq::multipart_t reply;
        EXPECT_TRUE(recv_within(*sender, reply));
        sender->disconnect(c.control_address());
        return reply;
    }
    static std::pair<int32_t, std::string> code_and_text(zmq::multipart_t& reply) {
        // Keeps the caller from indexing frames that are not there; -1 cannot be mistaken for the
        // codes the tests expect.
        if (reply.size() < 2) return {-1, ""};
        return {read_native<int32_t>(reply[0]), reply[1].to_string()};
    }
};

zmq::multipart_t args(std::initializer_list<std::string> parts) { return frames(parts); }

}  // namespace

TEST_F(ComponentTest, NameAndControlAddressComeFromBaseNameAndId) {
    Probe probe("ControlChannel", factories);
    // Base name and id are joined without a separator: "ControlChannel" and 0 give
    // "ControlChannel0", and the address is built around that name.
    EXPECT_EQ("ControlChannel0", probe.name());
    EXPECT_EQ("inproc://ControlChannel0ControlAddress", probe.control_address());
    // Changed before start(), so the component listens at the new address; the request below
    // succeeds only if both ends use it.
    probe.control_address("inproc://elsewhere");
    ASSERT_EQ(Error::NoError, probe.start());
    EXPECT_EQ(Error::NoError, probe.disconnect(sender, "x"));
}

TEST_F(ComponentTest, RequestOperationsSendTheirFrames) {
    Probe probe("Probe", factories);
    ASSERT_EQ(Error::NoError, probe.start());
    const boost::uuids::uuid id =
        boost::uuids::string_generator()("00112233-4455-6677-8899-aabbccddeeff");

    EXPECT_EQ(Error::NoError, probe.connect(sender, "tcp://127.0.0.1:1"));
    EXPECT_EQ(Error::NoError, probe.connect(sender, "a", id));
    EXPECT_EQ(Error::NoError, probe.subscribe(sender, "T"));
    EXPECT_EQ(Error::NoError, probe.subscribe(sender, "T", 7001, "ident"));
    EXPECT_EQ(Error::NoError, probe.unsubscribe(sender, "T", 7001));
    EXPECT_EQ(Error::NoError, probe.set_pending_snap(sender, "ott", "TOPIC|", 5));
    EXPECT_EQ(Error::NoError, probe.unset_pending_snap(sender, "ott"));
    EXPECT_EQ(Error::NoError, probe.snapshot_complete(sender, "ott"));

    // The requests are served one at a time in the order sent, so each index below matches one
    // call above.
    const auto seen = probe.requests.wait_for(8);
    ASSERT_EQ(8u, seen.size());
    auto i32 = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    // Type 0 is connect. With no id given, the third frame is a nil UUID of 16 zero bytes, not an
    // absent frame.
    EXPECT_EQ((std::vector<std::string>{i32(0), "tcp://127.0.0.1:1", std::string(16, '\0')}),
              seen[0]);
    EXPECT_EQ((std::vector<std::string>{i32(0), "a",
                                        std::string(reinterpret_cast<const char*>(id.data), 16)}),
              seen[1]);
    // The defaults are sent as well: four 0xff bytes are -1 as a 32-bit integer, followed by an
    // empty identity.
    EXPECT_EQ((std::vector<std::string>{i32(2), "T", std::string(4, '\xff'), ""}), seen[2]);
    EXPECT_EQ((std::vector<std::string>{i32(2), "T", i32(7001), "ident"}), seen[3]);
    EXPECT_EQ((std::vector<std::string>{i32(3), "T", i32(7001)}), seen[4]);
    EXPECT_EQ((std::vector<std::string>{i32(6), "ott", "TOPIC|", i32(5)}), seen[5]);
    EXPECT_EQ((std::vector<std::string>{i32(7), "ott"}), seen[6]);
    EXPECT_EQ((std::vector<std::string>{i32(5), "ott"}), seen[7]);
}

TEST_F(ComponentTest, AnswersCarryCodeDescriptionAndResultFrames) {
    LogLines log(vorn::VORN_LOG_ERROR);
    Probe probe("Probe", factories);
    ASSERT_EQ(Error::NoError, probe.start());

    zmq::multipart_t a = args({"left"});
    EXPECT_EQ(Error(Error::ZQ_E_EXISTS, "refused"),
              probe.issue_request(sender, ZmqComponent::RequestType(Probe::REFUSE), a));
    // Code 5 is ZQ_E_EXISTS. The contents show each frame as its length and text, and only "left"
    // remains because the handler removed the type.
    EXPECT_TRUE(
        log.has("Error 5 for Probe0 trying to process control message: refused, request contents:\n"
                "[004] left"));

    zmq::multipart_t none, results;
    // A leftover from the caller must be replaced, not added to: the size checked below is 2, not
    // 3.
    results.addstr("stale");
    EXPECT_EQ(Error::NoError, probe.issue_request(sender, ZmqComponent::RequestType(Probe::RESULTS),
                                                  none, results, false));
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ("r1", results[0].to_string());
    EXPECT_EQ("r2", results[1].to_string());

    // An accepted synchronous request: code 0 and a zero-length description.
    zmq::multipart_t reply = raw_exchange(probe, [] {
        zmq::multipart_t m;
        // The flag byte: 0 asks for an answer, 1 marks the request as asynchronous. The type
        // follows as a native 32-bit integer.
        m.add(native<uint8_t>(0));
        m.add(native<int32_t>(0));
        return m;
    }());
    ASSERT_EQ(2u, reply.size());
    EXPECT_EQ(0, read_native<int32_t>(reply[0]));
    EXPECT_EQ(0u, reply[1].size());
}

TEST_F(ComponentTest, AsynchronousRequestIsNeverAnswered) {
    LogLines log(vorn::VORN_LOG_ERROR);
    Probe probe("Probe", factories);
    ASSERT_EQ(Error::NoError, probe.start());
    zmq::multipart_t a = args({});
    // Success here means only that the request was sent. The handler refuses it, and that shows in
    // the log alone.
    EXPECT_EQ(Error::NoError,
              probe.issue_request_async(sender, ZmqComponent::RequestType(Probe::REFUSE), a));
    EXPECT_TRUE(log.has("Error 5 for Probe0 trying to process control message: refused"));
    // The next synchronous exchange on the same socket gets its own answer.
    EXPECT_EQ(Error::NoError, probe.disconnect(sender, "x"));

    // A raw asynchronous request leaves nothing to read.
    sender->connect(probe.control_address());
    zmq::multipart_t m;
    m.add(native<uint8_t>(1));
    m.add(native<int32_t>(Probe::REFUSE));
    sender->send(m, 0);
    zmq::multipart_t reply;
    // Nothing is expected, so the wait is short and always runs its full length when the test
    // passes.
    EXPECT_FALSE(recv_within(*sender, reply, std::chrono::milliseconds(300)));
}

TEST_F(ComponentTest, MalformedRequestsAreAnswered) {
    LogLines log(vorn::VORN_LOG_ERROR);
    Probe probe("Probe", factories);
    ASSERT_EQ(Error::NoError, probe.start());

    zmq::multipart_t flag_only;
    flag_only.add(native<uint8_t>(0));
    // Moved because multipart messages cannot be copied. The flag is valid but no type follows,
    // which counts as an empty message.
    zmq::multipart_t reply = raw_exchange(probe, std::move(flag_only));
    EXPECT_EQ(std::make_pair(7, std::string("Empty control message sent to Probe0")),
              code_and_text(reply));

    // A flag frame that is not one byte, and a short type frame: answered
    // with code 7, the component keeps serving.
    zmq::multipart_t long_flag = frames({"00", "abcd"});
    reply = raw_exchange(probe, std::move(long_flag));
    EXPECT_EQ(7, code_and_text(reply).first);
    zmq::multipart_t short_type;
    short_type.add(native<uint8_t>(0));
    // Two bytes where the type needs four, behind a valid flag.
    short_type.addstr("ab");
    reply = raw_exchange(probe, std::move(short_type));
    EXPECT_EQ(7, code_and_text(reply).first);
    EXPECT_EQ(Error::NoError, probe.disconnect(sender, "x"));
}

TEST_F(ComponentTest, FailuresInsideAHandlerAreAnswered) {
    LogLines log(vorn::VORN_LOG_ERROR);
    Probe probe("Probe", factories);
    ASSERT_EQ(Error::NoError, probe.start());
    zmq::multipart_t a = args({});
    Error e = probe.issue_request(sender, ZmqComponent::RequestType(Probe::TRANSPORT_ERROR), a);
    EXPECT_EQ(Error::ZQ_E_PROTOCOL, e.code());
    // The expected text is taken from ZeroMQ itself, since the wording of EINVAL differs between
    // platforms.
    EXPECT_NE(std::string::npos, e.description().find(zmq::error_t(EINVAL).what()))
        << e.description();
    e = probe.issue_request(sender, ZmqComponent::RequestType(Probe::THROW), a);
    EXPECT_EQ(Error::ZQ_E_PROTOCOL, e.code());
    EXPECT_NE(std::string::npos, e.description().find("boom"));
    // Shows that the thread survived both exceptions and still serves.
    EXPECT_EQ(Error::NoError, probe.disconnect(sender, "x"));
}

TEST_F(ComponentTest, FailedStartIsReturnedAndLaterRequestsFailAtOnce) {
    LogLines log(vorn::VORN_LOG_ERROR);
    Probe probe("Probe", factories, true);
    const Error e = probe.start();
    // init() throws, and start() hands the exception's text back as an error instead of letting it
    // escape.
    EXPECT_EQ(Error(Error::ZQ_E_RESOURCE, "Unable to start Probe0: init failed"), e);
    EXPECT_TRUE(log.has("Unable to start Probe0: init failed"));
    // Without a serving thread nobody would answer, so the request has to fail before it waits.
    // The 1 is the type number of disconnect.
    EXPECT_EQ(Error(Error::ZQ_E_PROTOCOL, "Unable to issue 1 request: Probe0 is not running"),
              probe.disconnect(sender, "x"));
    probe.stop();
}

TEST_F(ComponentTest, StopIsIdempotentAndEndsService) {
    Probe never("Probe", factories);
    // There is no thread to end yet, so both calls must simply return.
    never.stop();
    never.stop();

    Probe probe("Probe", factories);
    ASSERT_EQ(Error::NoError, probe.start());
    EXPECT_TRUE(probe.serving());
    EXPECT_NE(std::this_thread::get_id(), probe.thread_id());
    probe.stop();
    probe.stop();
    EXPECT_FALSE(probe.serving());
    EXPECT_EQ(Error::ZQ_E_PROTOCOL, probe.disconnect(sender, "x").code());
    // A stopped component cannot be started again; a new one has to be made.
    EXPECT_EQ(Error::ZQ_E_RESOURCE, probe.start().code());
}

TEST_F(ComponentTest, StopFromAnotherThreadWakesTheWaitingLoopWithAStopRequest) {
    TraceOn trace;
    LogLines log;
    Probe probe("Probe", factories);
    ASSERT_EQ(Error::NoError, probe.start());
    // Answered, so the loop has gone back to its wait (or is on its way).
    ASSERT_EQ(Error::NoError, probe.disconnect(sender, "x"));
    std::thread stopper([&] { probe.stop(); });
    stopper.join();
    EXPECT_FALSE(probe.serving());
    // Checked after the join, when stop() has returned and a failed wake-up would already be in
    // the log.
    EXPECT_TRUE(log.lacks("Unable to wake"));
    // The loop ended by serving the request stop() sent, not by its wait
    // running out.
    EXPECT_TRUE(log.has("Probe0 stopping on request"));
    // The request is the base's: no component handler sees it.
    EXPECT_EQ(1u, probe.requests.values().size());
}

TEST_F(ComponentTest, StopIssuedWhileTheThreadIsBusyOrBeforeStartIsNotLost) {
    Probe busy("Probe", factories);
    ASSERT_EQ(Error::NoError, busy.start());
    zmq::multipart_t none;
    ASSERT_EQ(Error::NoError,
              busy.issue_request_async(sender, ZmqComponent::RequestType(Probe::HOLD), none));
    // The handler records before it blocks, so from here on the thread is inside HOLD or about to
    // wait there.
    ASSERT_EQ(1u, busy.requests.wait_for(1).size());
    // The stop comes while the thread is away from its wait; it must end
    // the loop once the thread is back.
    std::thread stopper([&] { busy.stop(); });
    busy.release();
    stopper.join();
    EXPECT_FALSE(busy.serving());

    // Its own name: the busy probe's in-process address is released by
    // ZeroMQ's reaper after its socket closes, not at once.
    Probe early("Early", factories);
    early.stop();
    // The earlier stop does not make start() fail, but the loop must end because of it, so the
    // request below finds no service.
    ASSERT_EQ(Error::NoError, early.start());
    early.stop();
    EXPECT_FALSE(early.serving());
    EXPECT_EQ(Error::ZQ_E_PROTOCOL, early.disconnect(sender, "x").code());
}

TEST_F(ComponentTest, ShortReplyIsTooFewFrames) {
    Probe probe("Probe", factories);
    ASSERT_EQ(Error::NoError, probe.start());
    // A stand-in answering with a single frame where the component listens.
    qdx::ISocket::ptr fake = factories.socket->create_shared(ZMQ_ROUTER);
    fake->bind("inproc://short-reply");
    probe.control_address("inproc://short-reply");
    std::thread server([&] {
        zmq::multipart_t request;
        // Gives up when no request comes, so that the join below cannot hang.
        if (!recv_within(*fake, request)) return;
        zmq::multipart_t reply;
        // A ROUTER puts the peer's routing id in front of what it receives and needs it back as
        // the first frame to address the reply. It strips it again, so the requester sees one
        // frame: a code without a description.
        reply.add(request.pop());
        reply.add(native<int32_t>(0));
        fake->send(reply, 0);
    });
    EXPECT_EQ(Error(Error::ZQ_E_UNKNOWN, "Too few frames returned by Probe0"),
              probe.disconnect(sender, "x"));
    server.join();
}

TEST_F(ComponentTest, CipherFailureSendsNothing) {
    Probe probe("Probe", factories);
    ASSERT_EQ(Error::NoError, probe.start());
    qdx::EncryptionWrapper no_key;
    Tervane::Quillora::JsonMessages::LoginRequest login;
    // Encryption fails for want of a key before any frame goes out, so the error comes from the
    // calling side and not from the component.
    EXPECT_EQ(Error(Error::ZQ_E_PROTOCOL, "Error 1 encrypting request: EMPTY SHARED KEY"),
              probe.encrypted_request(sender, boost::uuids::uuid(), login, no_key));
    EXPECT_EQ(Error::NoError, probe.disconnect(sender, "x"));
    // Only the disconnect was recorded; a request sent in spite of the failure would have reached
    // the handler before it and made this 2.
    EXPECT_EQ(1u, probe.requests.values().size());
}
