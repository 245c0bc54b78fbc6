/* A C application that ends while its consumer is alive: it logs in to the
 * feed given on its command line (the dictionary lands in "etc/" of the
 * working folder), registers a message callback, subscribes, dispatches
 * once and then ends with status 3, without ZQConsumer_delete: through
 * exit(3) ("exit"), a return from main ("return") or exit(3) inside the
 * event callback while the main thread sleeps ("callback"). The other modes
 * call exit(3) in the logging callback on one of the consumer's own
 * threads, picked by a log text only that thread writes: "heartbeat" (the
 * heartbeat thread), "poll" (the collector's thread: its callback takes
 * another prefix, so the data matches none), "monitor" (a connection
 * monitor, while the connect runs), "renewal" (the one-time-password
 * renewal, which the feed lets come within seconds) and "timer" (the
 * toolkit timer thread, reporting the time-out of an asynchronous
 * subscription the feed leaves unanswered), "command" (the command thread)
 * and "channel" (the control channel's thread, while the connect runs).
 * "sync" calls exit(3) in the logging callback of the main thread's own
 * synchronous call (its authentication times out against a slow login
 * server), "message" in a message callback of the main thread's dispatch,
 * and "stuck" on the main thread while another thread's synchronous call
 * never returns (its logging callback blocks on the time-out's ERROR line).
 * The consumer's threads are the library's to stop at exit; status 1 is a
 * failed step, 2 a wrong command line. Run by CConsumerLifecycle_test. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quillora/quillora.h"

/* Reachable until the end: never deleted on purpose. */
static ZQConsumerHandle* g_consumer = NULL;

static void ignore_message(const char* topic, MD_Message* message, void* closure) {
    (void)topic;
    (void)message;
    (void)closure;
}

static int g_exit_armed = 0;
static pthread_mutex_t g_exit_lock = PTHREAD_MUTEX_INITIALIZER;

static void exit_on_message(const char* topic, MD_Message* message, void* closure) {
    (void)topic;
    (void)message;
    (void)closure;
    pthread_mutex_lock(&g_exit_lock);
    if (g_exit_armed) exit(3); /* with the lock held: no second exit() */
    pthread_mutex_unlock(&g_exit_lock);
}

/* The log text that ends the process once armed, and the lock that lets
 * one thread only call exit(). The main thread arms it under the lock after
 * its last call, so that the exiting thread sees every call made before. */
static const char* g_exit_text = NULL;
/* "stuck": the logging callback blocks instead, once it has told the main
 * thread. */
static int g_block = 0;
static int g_blocked = 0;
static pthread_cond_t g_blocked_cond = PTHREAD_COND_INITIALIZER;

static void arm_exit(void) {
    pthread_mutex_lock(&g_exit_lock);
    g_exit_armed = 1;
    pthread_mutex_unlock(&g_exit_lock);
}

static void exit_on_text(const LogMessage* message) {
    const char* text = NULL;
    if (LogMessage_get_text(message, &text) && text != NULL && strstr(text, g_exit_text) != NULL) {
        pthread_mutex_lock(&g_exit_lock);
        if (g_exit_armed && g_block) {
            g_blocked = 1;
            pthread_cond_signal(&g_blocked_cond);
            pthread_mutex_unlock(&g_exit_lock);
            for (;;) pause();
        }
        if (g_exit_armed) exit(3); /* with the lock held: no second exit() */
        pthread_mutex_unlock(&g_exit_lock);
    }
    LogMessage_delete((LogMessageHandle*)message);
}

/* The text only the mode's thread logs; NULL for the modes without one. */
static const char* exit_text_of(const char* mode) {
    if (strcmp(mode, "heartbeat") == 0) return "Created heartbeat with id";
    if (strcmp(mode, "poll") == 0) return "that matched no callback";
    if (strcmp(mode, "monitor") == 0) return " connected = ";
    if (strcmp(mode, "renewal") == 0) return "Current OTP session expires! Trying to renew.";
    if (strcmp(mode, "timer") == 0 || strcmp(mode, "stuck") == 0) return "Timed out in SUBSCRIBE";
    if (strcmp(mode, "command") == 0) return "Processing command of type";
    if (strcmp(mode, "channel") == 0) return "Control channel connected to ";
    if (strcmp(mode, "sync") == 0) return "Timed out in AUTHENTICATE";
    return NULL;
}

static void exit_from_callback(const Event* event, void* closure) {
    (void)event;
    (void)closure;
    exit(3);
}

/* "stuck": a synchronous subscription the feed leaves unanswered. */
static void* subscribe_and_wait(void* topic) {
    ErrorHandle* e = Error_new();
    ZQConsumer_subscribe(g_consumer, (const char*)topic, NO_SNAPSHOT, LIVE, e);
    return NULL;
}

static int succeeded(const char* step, bool called, const ErrorHandle* e) {
    Error_ErrorCode code = ZQ_E_UNKNOWN;
    const char* text = "";
    if (called && Error_get_error_code(e, &code) && code == ZQ_NO_ERROR) return 1;
    Error_get_description(e, &text);
    fprintf(stderr, "%s failed: %d %s\n", step, (int)code, text);
    return 0;
}

int main(int argc, char** argv) {
    ErrorHandle* e = NULL;
    ZQConsumer_SocketType fd = 0;
    int ok = 1;
    const char* mode = argc == 10 ? argv[1] : "";
    const int quiet_feed = strcmp(mode, "timer") == 0 || strcmp(mode, "stuck") == 0;
    const int known = strcmp(mode, "exit") == 0 || strcmp(mode, "return") == 0 ||
                      strcmp(mode, "callback") == 0 || strcmp(mode, "message") == 0 ||
                      exit_text_of(mode) != NULL;
    if (!known) {
        fprintf(stderr,
                "usage: %s exit|return|callback|message|heartbeat|poll|monitor|renewal|timer|"
                "command|channel|sync|stuck host user serial key_id key counter path topic\n",
                argv[0]);
        return 2;
    }
    g_consumer = ZQConsumer_new(0, 2);
    e = Error_new();
    if (g_consumer == NULL || e == NULL) return 1;
    g_exit_text = exit_text_of(mode);
    if (g_exit_text != NULL) {
        ZQConsumer_enable_verbose_logging();
        ZQConsumer_set_heartbeat_interval_sec(g_consumer, 1);
        ZQConsumer_set_logging_callback(exit_on_text);
        /* The connection monitors and the control channel report while
         * the connect runs; the authentication times out at once. */
        if (strcmp(mode, "monitor") == 0 || strcmp(mode, "channel") == 0) arm_exit();
        if (strcmp(mode, "sync") == 0) {
            ZQConsumer_set_timeout_sec(g_consumer, 1);
            arm_exit();
        }
        g_block = strcmp(mode, "stuck") == 0;
    }
    ok = succeeded("authenticate",
                   ZQConsumer_authenticate(g_consumer, argv[2], argv[3], argv[4], argv[5], argv[6],
                                           argv[7], argv[8], false, e),
                   e) &&
         succeeded("connect", ZQConsumer_connect(g_consumer, e), e) &&
         succeeded("log in", ZQConsumer_log_in(g_consumer, e), e) &&
         succeeded(
             "register",
             ZQConsumer_register_callback(
                 g_consumer, strcmp(mode, "poll") == 0 ? "NO.SUCH.PREFIX" : argv[9],
                 strcmp(mode, "message") == 0 ? exit_on_message : ignore_message, NULL, &fd, e),
             e) &&
         (quiet_feed
              ? ZQConsumer_set_timeout_sec(g_consumer, 1) &&
                    (strcmp(mode, "stuck") == 0 ||
                     ZQConsumer_subscribe_async(g_consumer, argv[9], NO_SNAPSHOT, LIVE))
              : succeeded("subscribe",
                          ZQConsumer_subscribe(g_consumer, argv[9], NO_SNAPSHOT, LIVE, e), e) &&
                    succeeded("dispatch", ZQConsumer_dispatch(g_consumer, 100, e), e));
    if (!ok) {
        Error_delete(e);
        return 1;
    }
    if (strcmp(mode, "callback") == 0) {
        /* Connected already: the event of a second connect comes at once. */
        ZQConsumer_event_cb(g_consumer, exit_from_callback, NULL);
        ZQConsumer_connect_async(g_consumer);
    }
    if (strcmp(mode, "exit") == 0) exit(3);
    if (strcmp(mode, "return") == 0) {
        Error_delete(e);
        return 3;
    }
    arm_exit();
    if (strcmp(mode, "message") == 0)
        for (;;) ZQConsumer_dispatch(g_consumer, 100, e);
    if (strcmp(mode, "stuck") == 0) {
        pthread_t waiter;
        if (pthread_create(&waiter, NULL, subscribe_and_wait, argv[9]) != 0) return 1;
        pthread_mutex_lock(&g_exit_lock);
        while (!g_blocked) pthread_cond_wait(&g_blocked_cond, &g_exit_lock);
        pthread_mutex_unlock(&g_exit_lock);
        exit(3);
    }
    Error_delete(e);
    for (;;) pause();
}
