/* A consumer session through the C interface, from plain C: events and log
 * records through their callbacks, data through message callbacks and
 * dispatch (with collector) or through direct polling of the data queues
 * (without), a time recovery through a callback of the RECOVERY source
 * (with collector), every handle freed. Events and log records arrive on the
 * consumer's and the logger's threads: what they record is guarded by one
 * mutex. */
#define _POSIX_C_SOURCE 200809L

#include "c_consumer_session.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "quillora/quillora.h"

static int g_failures = 0;

#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                                      \
        }                                                                      \
    } while (0)

/* Generous bound for anything the loopback peer does. */
#define WAIT_MS 20000

/* Records the peer re-sends for the recovery of one instrument (set by the
 * harness). */
#define RECOVERED_RECORDS 150

#define MAX_EVENTS 64

typedef struct Seen {
    pthread_mutex_t lock;
    int event_count;
    Event_EventType types[MAX_EVENTS];
    Error_ErrorCode codes[MAX_EVENTS];
    int id_lengths[MAX_EVENTS];
    long log_records;
    int callback_failures; /* checks failed on the callbacks' threads */
} Seen;

static Seen g_seen = {PTHREAD_MUTEX_INITIALIZER, 0, {STOP}, {ZQ_NO_ERROR}, {0}, 0, 0};

/* Messages of one topic prefix, counted in the dispatching thread. */
typedef struct Received {
    const char* prefix;
    int messages;
    int symbol_matches; /* VENDOR_SYMBOL is the topic's fourth part */
    int with_genesis;   /* MSG_GENESIS present and positive */
} Received;

static int g_initial_calls = 0;
static FieldID g_symbol_field = 0;
static FieldID g_genesis_field = 0;

static void sleep_ms(long ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

static long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

static void on_event(const Event* event, void* closure) {
    Seen* seen = (Seen*)closure;
    Event_EventType type = STOP;
    ErrorHandle* error = NULL;
    Error_ErrorCode code = ZQ_E_UNKNOWN;
    const char* id = NULL;
    int ok = Event_get_type(event, &type) && Event_get_error(event, &error) &&
             Error_get_error_code(error, &code) && Event_get_id(event, &id);
    Error_delete(error);
    pthread_mutex_lock(&seen->lock);
    if (!ok) ++seen->callback_failures;
    if (seen->event_count < MAX_EVENTS) {
        seen->types[seen->event_count] = type;
        seen->codes[seen->event_count] = code;
        seen->id_lengths[seen->event_count] = id ? (int)strlen(id) : -1;
        ++seen->event_count;
    }
    pthread_mutex_unlock(&seen->lock);
}

static void on_log(const LogMessage* record) {
    const char* text = NULL;
    int ok = LogMessage_get_text(record, &text) && text != NULL;
    pthread_mutex_lock(&g_seen.lock);
    ++g_seen.log_records;
    if (!ok) ++g_seen.callback_failures;
    pthread_mutex_unlock(&g_seen.lock);
    LogMessage_delete((LogMessageHandle*)record); /* the application owns it */
}

static int event_count(void) {
    int n;
    pthread_mutex_lock(&g_seen.lock);
    n = g_seen.event_count;
    pthread_mutex_unlock(&g_seen.lock);
    return n;
}

/* Waits for an event of `type` at index `from` or later; its error code,
 * or -1 when none came in time. */
static int wait_event(Event_EventType type, int from) {
    long deadline = now_ms() + WAIT_MS;
    do {
        int i;
        int code = -1;
        pthread_mutex_lock(&g_seen.lock);
        for (i = from; i < g_seen.event_count && code < 0; ++i) {
            if (g_seen.types[i] != type) continue;
            code = (int)g_seen.codes[i];
            if (g_seen.id_lengths[i] != 36) ++g_failures;
        }
        pthread_mutex_unlock(&g_seen.lock);
        if (code >= 0) return code;
        sleep_ms(10);
    } while (now_ms() < deadline);
    fprintf(stderr, "no event of type %d in time\n", (int)type);
    return -1;
}

static Error_ErrorCode code_of(const ErrorHandle* e) {
    Error_ErrorCode code = ZQ_E_UNKNOWN;
    Error_get_error_code(e, &code);
    return code;
}

static int no_error(const char* what, const ErrorHandle* e) {
    bool none = false;
    const char* text = "";
    if (Error_NoError(e, &none) && none) return 1;
    Error_get_description(e, &text);
    fprintf(stderr, "%s: error %d \"%s\"\n", what, (int)code_of(e), text);
    return 0;
}

/* Checks one received message against its topic. */
static void read_message(Received* r, const char* topic, const MD_Message* message) {
    const char* symbol = NULL;
    int64_t genesis = 0;
    const char* bar = topic;
    int parts = 0;
    ++r->messages;
    /* The symbol is the text after the third bar, up to the fourth. */
    while (parts < 3 && (bar = strchr(bar, '|')) != NULL) {
        ++bar;
        ++parts;
    }
    if (bar != NULL && MD_Message_get_cstring(message, g_symbol_field, &symbol) &&
        strncmp(bar, symbol, strlen(symbol)) == 0 && bar[strlen(symbol)] == '|')
        ++r->symbol_matches;
    if (MD_Message_get_int64(message, g_genesis_field, &genesis) && genesis > 0) ++r->with_genesis;
}

static void on_message(const char* topic, MD_Message* message, void* closure) {
    Received* r = (Received*)closure;
    CHECK(strncmp(topic, r->prefix, strlen(r->prefix)) == 0);
    read_message(r, topic, message);
}

static void on_initial(const char* topic, MD_Message* message, void* closure) {
    (void)topic;
    (void)message;
    (void)closure;
    ++g_initial_calls;
}

/* Both receivers have at least `n` messages. */
static int enough(const Received* a, const Received* b, int n) {
    return a->messages >= n && b->messages >= n;
}

static void receive_by_dispatch(ZQConsumerHandle* h, Received* a, Received* b, int fd_a,
                                ErrorHandle* e) {
    long deadline = now_ms() + WAIT_MS;
    /* First one descriptor drained on its own, then every ready one. */
    while (a->messages < 1 && now_ms() < deadline) {
        if (!ZQConsumer_dispatch_fd(h, fd_a, e) || !no_error("dispatch_fd", e)) {
            ++g_failures;
            return;
        }
        sleep_ms(5);
    }
    CHECK(b->messages == 0);
    while (!enough(a, b, 3) && now_ms() < deadline) {
        if (!ZQConsumer_dispatch(h, 100, e) || !no_error("dispatch", e)) {
            ++g_failures;
            return;
        }
    }
}

/* Polls the data queues and empties the readable ones, reading each
 * message as a toolkit message and its market-data part. */
static void receive_by_polling(ZQConsumerHandle* h, Received* a, Received* b) {
    uint64_t ids[8];
    long deadline = now_ms() + WAIT_MS;
    while (!enough(a, b, 3) && now_ms() < deadline) {
        uint64_t count = 0;
        uint64_t i;
        CHECK(ZQConsumer_poll_data_queues(h, 100, ids, &count));
        for (i = 0; i < count; ++i) {
            ToolkitMessageHandle** messages = NULL;
            uint64_t n = 0;
            uint64_t m;
            ZQConsumer_DataSource source = DATASOURCE_COUNT;
            CHECK(ZQConsumer_get_source_for_queue(h, ids[i], &source) && source == MARKET);
            CHECK(ZQConsumer_swap_data_queue(h, ids[i], &messages, &n));
            for (m = 0; m < n; ++m) {
                const char* topic = NULL;
                MD_Message* data = NULL;
                MD_Message* again = NULL;
                CHECK(ToolkitMessage_get_topic(messages[m], &topic));
                CHECK(ToolkitMessage_get_data(messages[m], &data) && data != NULL);
                if (topic != NULL && data != NULL) {
                    Received* r = strncmp(topic, a->prefix, strlen(a->prefix)) == 0 ? a : b;
                    read_message(r, topic, data);
                }
                /* The data was moved out: a second call owns no message. */
                CHECK(ToolkitMessage_get_data(messages[m], &again) && again != NULL &&
                      again->ptr == NULL);
                MD_Message_delete(data);
                MD_Message_delete(again);
                ToolkitMessage_delete(messages[m]);
            }
            ZQConsumer_delete_toolkit_message_array((const ToolkitMessageHandle**)messages);
        }
    }
}

/* Recovers `topic` (one instrument) into a callback of the RECOVERY source:
 * every record reaches it, and nothing more. */
static void recover_by_dispatch(ZQConsumerHandle* h, const char* topic, ErrorHandle* e) {
    Received r = {NULL, 0, 0, 0};
    int fd = 0, fd_again = 0;
    time_t now = time(NULL);
    long deadline;
    int before;
    r.prefix = "1|";
    CHECK(ZQConsumer_register_callback_source(h, r.prefix, on_message, &r, RECOVERY, &fd, e));
    CHECK(no_error("register_callback_source", e) && fd != 0);
    CHECK(ZQConsumer_get_notify_socket_source(h, r.prefix, RECOVERY, &fd_again, e));
    CHECK(no_error("get_notify_socket_source", e) && fd_again == fd);
    /* The MARKET form does not see the RECOVERY registration. */
    CHECK(ZQConsumer_get_notify_socket(h, r.prefix, &fd_again, e) && code_of(e) == ZQ_E_NOT_FOUND);
    fd_again = 0;
    CHECK(ZQConsumer_register_callback_source(h, "9|", on_message, &r, DATASOURCE_COUNT, &fd_again,
                                              e));
    CHECK(code_of(e) == ZQ_E_INVAL && fd_again == 0);

    before = event_count();
    CHECK(ZQConsumer_recover(h, topic, now - 3600, now, LIVE, e));
    CHECK(no_error("recover", e));
    CHECK(wait_event(RECOVERY_COMPLETE, before) == ZQ_NO_ERROR);
    deadline = now_ms() + WAIT_MS;
    while (r.messages < RECOVERED_RECORDS && now_ms() < deadline)
        CHECK(ZQConsumer_dispatch(h, 100, e) && no_error("dispatch", e));
    /* A little longer: nothing beyond the records arrives. */
    deadline = now_ms() + 200;
    while (now_ms() < deadline) CHECK(ZQConsumer_dispatch(h, 50, e));
    CHECK(r.messages == RECOVERED_RECORDS);
    CHECK(r.symbol_matches == r.messages);
    CHECK(ZQConsumer_unregister_callback_source(h, r.prefix, RECOVERY, e));
    CHECK(no_error("unregister_callback_source", e));
    CHECK(ZQConsumer_unregister_callback_source(h, r.prefix, RECOVERY, e) &&
          code_of(e) == ZQ_E_NOT_FOUND);
}

static void request_files(ZQConsumerHandle* h, ErrorHandle* e) {
    char* contents = NULL;
    size_t length = 99;
    CHECK(ZQConsumer_request_file(h, "field_map.txt", &contents, &length, e));
    CHECK(no_error("request_file", e));
    CHECK(contents != NULL && length > 0);
    if (contents != NULL && length > 0) CHECK(memchr(contents, '\n', length) != NULL);
    ZQConsumer_delete_string(contents);

    /* A refused file still hands out an (empty) array to free. */
    contents = NULL;
    length = 99;
    CHECK(ZQConsumer_request_file(h, "no_such_file.txt", &contents, &length, e));
    CHECK(code_of(e) != ZQ_NO_ERROR);
    CHECK(contents != NULL && length == 0);
    ZQConsumer_delete_string(contents);
}

int c_consumer_session(const CSessionAccount* account, int with_collector) {
    ZQConsumerHandle* h;
    ErrorHandle* e = Error_new();
    Received a = {NULL, 0, 0, 0};
    Received b = {NULL, 0, 0, 0};
    Received duplicate = {NULL, 0, 0, 0};
    int fd_a = 0, fd_b = 0;
    bool flag = false;
    int before;

    g_failures = 0;
    a.prefix = "1|";
    b.prefix = "2|";
    duplicate.prefix = "1|";
    ZQConsumer_set_logging_callback(on_log);
    h = with_collector ? ZQConsumer_new(0, 2) : ZQConsumer_new_no_collector(0, 2);
    CHECK(h != NULL && e != NULL);
    if (h == NULL || e == NULL) return g_failures;
    CHECK(ZQConsumer_event_cb(h, on_event, &g_seen));
    CHECK(ZQConsumer_register_initial_callback(h, on_initial));

    /* Session: authenticate, connect (asynchronously), log in. */
    CHECK(ZQConsumer_authenticate(h, account->host, account->user, account->serial, account->key_id,
                                  account->key, account->counter, account->path, false, e));
    if (!no_error("authenticate", e)) ++g_failures;
    CHECK(ZQConsumer_authenticated(h, &flag) && flag);
    before = event_count();
    CHECK(ZQConsumer_connect_async(h));
    CHECK(wait_event(CONNECT, before) == ZQ_NO_ERROR);
    before = event_count();
    CHECK(ZQConsumer_log_in(h, e));
    if (!no_error("log_in", e)) ++g_failures;
    CHECK(ZQConsumer_logged_in(h, &flag) && flag);
    /* Log-in requests the dictionary; its REQUEST_FILE event comes once it
     * is written into "etc/" of the working folder. */
    CHECK(wait_event(REQUEST_FILE, before) == ZQ_NO_ERROR);
    CHECK(access("etc/field_map.txt", R_OK) == 0);
    CHECK(MD_FieldMap_name_to_id("VENDOR_SYMBOL", &g_symbol_field));
    CHECK(MD_FieldMap_name_to_id("MSG_GENESIS", &g_genesis_field));

    if (with_collector) {
        CHECK(ZQConsumer_register_callback(h, a.prefix, on_message, &a, &fd_a, e));
        CHECK(no_error("register_callback", e) && fd_a != 0);
        CHECK(ZQConsumer_register_callback(h, b.prefix, on_message, &b, &fd_b, e));
        CHECK(no_error("register_callback", e) && fd_b != 0);
        {
            int fd = 0;
            CHECK(ZQConsumer_get_notify_socket(h, b.prefix, &fd, e) && no_error("notify", e));
            CHECK(fd == fd_b);
            /* A second registration of a prefix in force is refused; the
             * first keeps receiving. */
            fd = 0;
            CHECK(ZQConsumer_register_callback(h, a.prefix, on_message, &duplicate, &fd, e));
            CHECK(code_of(e) == ZQ_E_INVAL && fd == 0);
        }
    } else {
        /* Without collector there is nothing to register or dispatch. */
        CHECK(ZQConsumer_dispatch(h, 10, e) && code_of(e) == ZQ_E_INVAL);
        CHECK(ZQConsumer_register_callback(h, a.prefix, on_message, &a, &fd_a, e) &&
              code_of(e) == ZQ_E_INVAL);
    }

    /* One subscription synchronous, one asynchronous; both with snapshot. */
    CHECK(ZQConsumer_subscribe(h, account->topic_a, REQUEST_SNAPSHOT, LIVE, e));
    if (!no_error("subscribe", e)) ++g_failures;
    before = event_count();
    CHECK(ZQConsumer_subscribe_async(h, account->topic_b, REQUEST_SNAPSHOT, LIVE));
    CHECK(wait_event(SUBSCRIBE, before) == ZQ_NO_ERROR);
    CHECK(ZQConsumer_is_subscribed(h, account->topic_b, &flag) && flag);

    if (with_collector)
        receive_by_dispatch(h, &a, &b, fd_a, e);
    else
        receive_by_polling(h, &a, &b);
    CHECK(enough(&a, &b, 3));
    CHECK(a.symbol_matches == a.messages && b.symbol_matches == b.messages);
    CHECK(a.with_genesis == a.messages && b.with_genesis == b.messages);
    CHECK(duplicate.messages == 0);

    if (with_collector) {
        /* A prefix registered again after unregistering reaches the new
         * callback with the new closure. */
        Received b2 = {NULL, 0, 0, 0};
        long deadline = now_ms() + WAIT_MS;
        b2.prefix = "2|";
        CHECK(ZQConsumer_unregister_callback(h, b.prefix, e) && no_error("unregister", e));
        CHECK(ZQConsumer_register_callback(h, b2.prefix, on_message, &b2, &fd_b, e));
        CHECK(no_error("register_callback again", e));
        b.messages = 0;
        while (b2.messages < 1 && now_ms() < deadline) CHECK(ZQConsumer_dispatch(h, 100, e));
        CHECK(b2.messages >= 1 && b.messages == 0);
        CHECK(ZQConsumer_unregister_callback_fd(h, fd_a, e) && no_error("unregister fd", e));
        recover_by_dispatch(h, account->topic_a, e);
    }
    CHECK(g_initial_calls == 0);

    request_files(h, e);
    CHECK(ZQConsumer_unsubscribe(h, account->topic_a, e));
    CHECK(no_error("unsubscribe", e));
    CHECK(ZQConsumer_is_subscribed(h, account->topic_a, &flag) && !flag);

    /* Without an event callback, later operations deliver nothing. */
    CHECK(ZQConsumer_event_cb(h, NULL, NULL));
    before = event_count();
    CHECK(ZQConsumer_unsubscribe_async(h, account->topic_b));
    sleep_ms(300);
    CHECK(event_count() == before);

    CHECK(ZQConsumer_disconnect(h, e));
    CHECK(no_error("disconnect", e));
    CHECK(ZQConsumer_connected(h, &flag) && !flag);
    CHECK(ZQConsumer_log("c session done", LOG_ERROR));
    ZQConsumer_delete(h);
    Error_delete(e);
    ZQConsumer_set_logging_callback(NULL);
    pthread_mutex_lock(&g_seen.lock);
    CHECK(g_seen.log_records > 0);
    CHECK(g_seen.callback_failures == 0);
    pthread_mutex_unlock(&g_seen.lock);
    return g_failures;
}
