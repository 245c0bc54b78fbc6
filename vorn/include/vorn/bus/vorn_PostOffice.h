// vorn_PostOffice: the host-local control bus. Processes of one machine send
// each other short text commands and answers as UDP datagrams to a multicast
// group on the loopback interface (time-to-live 0); every bus process
// receives every datagram and keeps those addressed to it.
//
// Owns: one process-wide bus state (socket, subscriptions, queued
// deliveries), built on first use and ended for good by shutdown; the reader
// thread "vorn_PostOffice" and one detached thread per delivery to a
// thread-safe subscription.
// Threads: every operation may be called from any thread and runs under the
// recursive global lock vorn_global_lock_r, which is also the lock of
// lock()/unlock(). Non-thread-safe callbacks run in dispatch(), under that
// lock, on the owner's thread.
// Thread-safe callbacks run on threads of their own without that lock.
// Lock order: vorn_global_lock_r before any lock of the logger; never call into
// the bus while holding a lock that a bus callback takes.
// Processes: a forked child keeps the subscriptions it inherited but not the
// parent's sockets or queued deliveries: its first bus call (any of them,
// get_notify_socket included, but shutdown and the release of its last
// subscription) brings a bus of its own up. A loop that
// registered the parent's notify socket before the fork must ask for it
// again in the child.
#pragma once

#include <string>

#include "vorn/sys/vorn_sys_socket.h"

namespace vorn {

class PostOffice {
public:
    // from: "<src_pid>:<src_app>" of the sender, a destination for reply().
    // subject: upper-cased.
    typedef void (*MessageCB)(unsigned int subscription_id, const std::string& from,
                              const std::string& subject, const std::string& body, void* closure);

    static constexpr unsigned int INVALID_SUBSCRIPTION_ID = 0xFFFFFFFFu;

    // Group (host byte order; 0: no multicast, datagrams go to 0.0.0.0) and
    // port of the bus, read whenever the bus socket is opened.
    static int listen_mcast_ip;
    static int listen_port;

    // Polymorphic callback of a MailBox.
    class MessageVirtualCB {
    public:
        virtual void onMessage(const std::string& from, const std::string& subj,
                               const std::string& body);
        virtual ~MessageVirtualCB();
    };

    // Calls (pObject->*pFunction)(from, subj, body); T is an object pointer.
    template <class T, class F>
    class MsgMemberFunction : public MessageVirtualCB {
    public:
        MsgMemberFunction(const T& object, F function) : pObject(object), pFunction(function) {}
        void onMessage(const std::string& from, const std::string& subj,
                       const std::string& body) override {
            if (pObject == nullptr || pFunction == nullptr) return;
            ((*pObject).*pFunction)(from, subj, body);
        }

        T pObject;
        F pFunction;
    };

    // One subscription owned by an object, delivered to one of its member
    // functions. Dropping it (clear, destructor) waits for nothing: a
    // delivery already running on a thread of its own keeps the callback
    // object alive until it ends, and the object whose member it calls must
    // outlive it; one not yet started does nothing.
    class MailBox {
    public:
        MailBox() : sub_id(INVALID_SUBSCRIPTION_ID), cb(nullptr) {}
        ~MailBox() { clear(); }

        template <class T, class U>
        int subscribe(const std::string& subj, const std::string& help_string, const T& pObject,
                      void (U::*pFunction)(const std::string&, const std::string&,
                                           const std::string&),
                      bool sends_reply, bool mtsafe) {
            typedef void (U::*F)(const std::string&, const std::string&, const std::string&);
            clear();
            cb = new MsgMemberFunction<T, F>(pObject, pFunction);
            unsigned int id = INVALID_SUBSCRIPTION_ID;
            int rc = PostOffice::subscribe(subj, help_string, &MailBox::on_message, this, &id,
                                           sends_reply, mtsafe);
            if (rc != 0) {
                delete cb;
                cb = nullptr;
                return rc;
            }
            sub_id = id;
            return 0;
        }

        void clear();

        static void on_message(unsigned int sub_id, const std::string& from,
                               const std::string& subj, const std::string& body, void* closure);

        unsigned int sub_id;
        MessageVirtualCB* cb;

    private:
        MailBox(const MailBox&);
        MailBox& operator=(const MailBox&);
    };

    // 0 and the id; 22 for a null callback; -1 once the bus has ended; or
    // the error of bringing the bus up. A thread-safe (mtsafe) callback runs
    // on a thread of its own per message; sends_reply false makes the bus
    // answer each delivered message with an empty negative acknowledgement.
    static int subscribe(const std::string& subj, const std::string& help_string, MessageCB cb,
                         void* closure, unsigned int* subscription_id, bool sends_reply,
                         bool mtsafe);
    // 0; 22 for an id that is not live; -1 once the bus has ended. Waits
    // for nothing: a delivery already running on a thread of its own goes
    // on (its closure must stay valid until it ends); one that has not yet
    // started does nothing.
    static int unsubscribe(unsigned int subscription_id);
    // `to`: "" (this process), "<pid>:<app>", "*:<app>" or "*:*".
    static int post(const std::string& to, const std::string& subject, const std::string& body);
    // Posts "%REPLY.ACK." + org_subj to `to`.
    static int reply(const std::string& to, const std::string& org_subj, const std::string& body);
    static int set_internal_message_handing(bool enable);
    // Final: the bus never comes back in this process. The reader leaves by
    // itself; nothing is waited for.
    static int shutdown();
    static void lock();
    static void unlock();

    static int set_application_name(const std::string& app_name);
    static int set_listen_address(unsigned int mcast_ip, unsigned short port);
    static void get_listen_address(unsigned int* ip, unsigned short* port);

    // A descriptor that becomes readable while deliveries wait for dispatch().
    // A forked child gets one of its own, not the parent's.
    static int get_notify_socket(sys_socket_t* sock);
    // Runs the queued deliveries and drains the notify socket; never waits.
    static int dispatch(int max_wait_time_in_ms);
};

}  // namespace vorn

extern "C" int vorn_shutdown_postoffice(void);
