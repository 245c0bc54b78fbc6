/* c_consumer_session: a whole consumer session driven through the C
 * interface from plain C, against a feed whose account is given. The C++
 * harness (c_consumer_peer_main.cpp) starts the loopback feed peer and calls
 * it. */
#ifndef C_CONSUMER_SESSION_H
#define C_CONSUMER_SESSION_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CSessionAccount {
    const char* host; /* the authentication server, "127.0.0.1:<port>" */
    const char* user;
    const char* serial;
    const char* key_id;
    const char* key;     /* the login key, hex */
    const char* counter; /* the first counter */
    const char* path;    /* folder of the counter and session files */
    const char* topic_a; /* an instrument of product 1, "1|..." */
    const char* topic_b; /* an instrument of product 2, "2|..." */
} CSessionAccount;

/* Authenticates, connects, logs in, subscribes to both topics, receives data
 * (through message callbacks and dispatch when `with_collector`, else by
 * polling and emptying the data queues), requests files, unsubscribes and
 * frees everything. Returns the number of failed checks, each reported on
 * standard error. */
int c_consumer_session(const CSessionAccount* account, int with_collector);

#ifdef __cplusplus
}
#endif

#endif /* C_CONSUMER_SESSION_H */
