/* A feed client in C, as an application uses the consumer's C interface:
 * authenticate, connect, log in, subscribe to a few topics with a snapshot
 * and print the snapshot and the updates as they arrive, for a bounded time
 * or number of messages.
 *
 *   feed_c_client [options] TOPIC...
 *
 * Options (each also read from the environment variable in brackets; the
 * option wins):
 *   --host HOST:PORT    the feed's authentication server [QUILLORA_HOST]
 *   --user NAME         login user [QUILLORA_USER]
 *   --serial SERIAL     login serial, if the account has one [QUILLORA_SERIAL]
 *   --key-id ID         id of the login key [QUILLORA_KEY_ID]
 *   --key-file FILE     file holding the login key (hex) [QUILLORA_KEY_FILE]
 *                       or the key itself in [QUILLORA_KEY]
 *   --counter N         the login counter to start from [QUILLORA_COUNTER] (0)
 *   --path DIR          folder of the counter and session files [QUILLORA_PATH] (.)
 *   --seconds N         stop after N seconds (10)
 *   --messages N        stop after N data messages (0: no limit)
 * QUILLORA_CA_FILE names a CA file to trust instead of the system's, for a
 * feed with a private CA. The field dictionary is downloaded at log-in into
 * "etc/field_map.txt" (the folder "etc" must exist in the working folder);
 * the client waits for its REQUEST_FILE event and loads it.
 * Exit status: 0 after a clean run, 1 when an operation failed, 2 for bad
 * arguments. */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quillora/quillora.h"

typedef struct Settings {
    const char* host;
    const char* user;
    const char* serial;
    const char* key_id;
    const char* key_file;
    const char* key;
    const char* counter;
    const char* path;
    long seconds;
    long messages;
    int topic_count;
    char** topics;
} Settings;

static long g_received = 0;

/* The outcome of the dictionary download that log-in starts: its
 * REQUEST_FILE event, handed over from the event thread. */
static pthread_mutex_t g_dictionary_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_dictionary_arrived = PTHREAD_COND_INITIALIZER;
static int g_dictionary_done = 0;
static Error_ErrorCode g_dictionary_code = ZQ_NO_ERROR;
static char g_dictionary_error[256];

static const char* event_name(Event_EventType type) {
    static const char* names[] = {"STOP",
                                  "AUTHENTICATE",
                                  "CONNECTION_CHANGED",
                                  "CONNECTION_RECOVERY",
                                  "CONNECT",
                                  "DISCONNECT",
                                  "LOGIN",
                                  "SUBSCRIBE",
                                  "UNSUBSCRIBE",
                                  "REQUEST_FILE",
                                  "SNAPSHOT_COMPLETE",
                                  "RECOVER",
                                  "RECOVERY_COMPLETE"};
    return (type >= STOP && type < COUNT) ? names[type] : "?";
}

/* Events arrive on the consumer's event thread. */
static void on_event(const Event* event, void* closure) {
    Event_EventType type = STOP;
    ErrorHandle* error = NULL;
    Error_ErrorCode code = ZQ_NO_ERROR;
    const char* description = "";
    const char* values = "";
    (void)closure;
    const char* filename = "";
    Event_get_type(event, &type);
    Event_get_all_values(event, &values);
    if (Event_get_error(event, &error)) {
        Error_get_error_code(error, &code);
        Error_get_description(error, &description);
    }
    if (type == REQUEST_FILE && Event_get_value(event, "Filename", &filename) &&
        strcmp(filename, "field_map.txt") == 0) {
        /* Its contents are the whole dictionary: not printed. */
        pthread_mutex_lock(&g_dictionary_lock);
        g_dictionary_code = code;
        snprintf(g_dictionary_error, sizeof g_dictionary_error, "%s", description);
        g_dictionary_done = 1;
        pthread_cond_broadcast(&g_dictionary_arrived);
        pthread_mutex_unlock(&g_dictionary_lock);
    } else if (code == ZQ_NO_ERROR)
        printf("event %s %s\n", event_name(type), values);
    else
        printf("event %s failed: %s (code %d)\n", event_name(type), description, (int)code);
    fflush(stdout);
    Error_delete(error);
}

/* Data messages arrive in this thread, from ZQConsumer_dispatch. The closure
 * points to the --messages limit: one dispatch runs a whole batch, whose
 * messages past the limit are left unprinted. */
static void on_message(const char* topic, MD_Message* message, void* closure) {
    const long* limit = closure;
    if (*limit > 0 && g_received >= *limit) return;
    ++g_received;
    printf("message %ld %s\n", g_received, topic);
    MD_Message_print(message);
    fflush(stdout);
}

static const char* setting(const char* given, const char* env_name, const char* fallback) {
    const char* env = getenv(env_name);
    if (given != NULL) return given;
    return (env != NULL && env[0] != '\0') ? env : fallback;
}

static void usage(const char* program) {
    fprintf(stderr,
            "usage: %s --host HOST:PORT --user NAME [--serial SERIAL] --key-id ID\n"
            "       (--key-file FILE | QUILLORA_KEY) [--counter N] [--path DIR]\n"
            "       [--seconds N] [--messages N] TOPIC...\n",
            program);
}

/* Reads the options; 0 on a bad or missing one. */
static int parse(int argc, char** argv, Settings* s) {
    const char* host = NULL;
    const char* user = NULL;
    const char* serial = NULL;
    const char* key_id = NULL;
    const char* key_file = NULL;
    const char* counter = NULL;
    const char* path = NULL;
    int i;
    s->seconds = 10;
    s->messages = 0;
    for (i = 1; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        const char* name = argv[i] + 2;
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        if (value == NULL) {
            fprintf(stderr, "option %s needs a value\n", argv[i]);
            return 0;
        }
        if (strcmp(name, "host") == 0)
            host = value;
        else if (strcmp(name, "user") == 0)
            user = value;
        else if (strcmp(name, "serial") == 0)
            serial = value;
        else if (strcmp(name, "key-id") == 0)
            key_id = value;
        else if (strcmp(name, "key-file") == 0)
            key_file = value;
        else if (strcmp(name, "counter") == 0)
            counter = value;
        else if (strcmp(name, "path") == 0)
            path = value;
        else if (strcmp(name, "seconds") == 0)
            s->seconds = atol(value);
        else if (strcmp(name, "messages") == 0)
            s->messages = atol(value);
        else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 0;
        }
    }
    s->host = setting(host, "QUILLORA_HOST", NULL);
    s->user = setting(user, "QUILLORA_USER", NULL);
    s->serial = setting(serial, "QUILLORA_SERIAL", NULL);
    s->key_id = setting(key_id, "QUILLORA_KEY_ID", NULL);
    s->key_file = setting(key_file, "QUILLORA_KEY_FILE", NULL);
    s->key = s->key_file ? NULL : setting(NULL, "QUILLORA_KEY", NULL);
    s->counter = setting(counter, "QUILLORA_COUNTER", "0");
    s->path = setting(path, "QUILLORA_PATH", ".");
    s->topics = argv + i;
    s->topic_count = argc - i;
    if (s->host == NULL || s->user == NULL || s->key_id == NULL ||
        (s->key_file == NULL && s->key == NULL)) {
        fprintf(stderr, "host, user, key id and a key (file or QUILLORA_KEY) are needed\n");
        return 0;
    }
    if (s->topic_count == 0) {
        fprintf(stderr, "no topic given\n");
        return 0;
    }
    if (s->seconds <= 0) s->seconds = 1;
    return 1;
}

/* The first word of the key file; 0 when it cannot be read. */
static int read_key(const char* file, char* key, size_t size) {
    FILE* in = fopen(file, "r");
    char format[32];
    int ok;
    if (in == NULL) return 0;
    snprintf(format, sizeof format, "%%%lus", (unsigned long)(size - 1));
    ok = fscanf(in, format, key) == 1;
    fclose(in);
    return ok;
}

/* Prints the operation's error; 1 when there was none. */
static int succeeded(const char* what, bool called, const ErrorHandle* error) {
    bool none = false;
    Error_ErrorCode code = ZQ_E_UNKNOWN;
    const char* description = "";
    if (!called) {
        fprintf(stderr, "%s: not called (a required argument is missing)\n", what);
        return 0;
    }
    if (Error_NoError(error, &none) && none) return 1;
    Error_get_error_code(error, &code);
    Error_get_description(error, &description);
    fprintf(stderr, "%s failed: %s (code %d)\n", what, description, (int)code);
    return 0;
}

/* Waits (at most 10 s) until log-in's download of the dictionary has ended,
 * then loads it, so that fields print with their names. 0 when the download
 * or its write failed, or nothing came. */
static int load_dictionary(void) {
    struct timespec deadline;
    int waited = 0;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&g_dictionary_lock);
    while (!g_dictionary_done && waited != ETIMEDOUT)
        waited = pthread_cond_timedwait(&g_dictionary_arrived, &g_dictionary_lock, &deadline);
    pthread_mutex_unlock(&g_dictionary_lock);
    if (!g_dictionary_done) {
        fprintf(stderr, "the field dictionary did not arrive within 10 s\n");
        return 0;
    }
    if (g_dictionary_code != ZQ_NO_ERROR) {
        fprintf(stderr, "field dictionary failed: %s (code %d)\n", g_dictionary_error,
                (int)g_dictionary_code);
        return 0;
    }
    if (!MD_FieldMap_reload_text("etc/field_map.txt")) {
        fprintf(stderr, "cannot load etc/field_map.txt\n");
        return 0;
    }
    printf("dictionary etc/field_map.txt, %lu fields\n", (unsigned long)MD_FieldMap_size());
    return 1;
}

static int run(const Settings* s, const char* key) {
    long message_limit = s->messages;
    ZQConsumerHandle* consumer = ZQConsumer_new(0, 1);
    ErrorHandle* error = Error_new();
    time_t deadline;
    int ok = 1;
    int i;
    if (consumer == NULL || error == NULL) {
        fprintf(stderr, "cannot create the consumer\n");
        ZQConsumer_delete(consumer);
        Error_delete(error);
        return 1;
    }
    ZQConsumer_event_cb(consumer, on_event, NULL);

    if (s->serial != NULL)
        ok = succeeded("authenticate",
                       ZQConsumer_authenticate(consumer, s->host, s->user, s->serial, s->key_id,
                                               key, s->counter, s->path, false, error),
                       error);
    else
        ok = succeeded("authenticate",
                       ZQConsumer_authenticate_no_serial(consumer, s->host, s->user, s->key_id, key,
                                                         s->counter, s->path, false, error),
                       error);
    ok = ok && succeeded("connect", ZQConsumer_connect(consumer, error), error);
    ok = ok && succeeded("log in", ZQConsumer_log_in(consumer, error), error);
    if (ok) {
        printf("logged in to %s as %s\n", s->host, s->user);
        ok = load_dictionary();
    }

    for (i = 0; ok && i < s->topic_count; ++i) {
        ZQConsumer_SocketType fd = 0;
        ok = succeeded("register callback",
                       ZQConsumer_register_callback(consumer, s->topics[i], on_message,
                                                    &message_limit, &fd, error),
                       error);
        ok = ok &&
             succeeded("subscribe",
                       ZQConsumer_subscribe(consumer, s->topics[i], REQUEST_SNAPSHOT, LIVE, error),
                       error);
        if (ok) printf("subscribed to %s\n", s->topics[i]);
    }

    deadline = time(NULL) + s->seconds;
    while (ok && time(NULL) < deadline && (s->messages == 0 || g_received < s->messages))
        ok = succeeded("dispatch", ZQConsumer_dispatch(consumer, 100, error), error);
    printf("received %ld data message(s)\n", g_received);

    for (i = 0; ok && i < s->topic_count; ++i)
        ok = succeeded("unsubscribe", ZQConsumer_unsubscribe(consumer, s->topics[i], error), error);
    if (ok) ok = succeeded("disconnect", ZQConsumer_disconnect(consumer, error), error);
    ZQConsumer_delete(consumer);
    Error_delete(error);
    return ok ? 0 : 1;
}

int main(int argc, char** argv) {
    Settings settings;
    char key_buffer[1024];
    const char* key;
    if (!parse(argc, argv, &settings)) {
        usage(argv[0]);
        return 2;
    }
    key = settings.key;
    if (settings.key_file != NULL) {
        if (!read_key(settings.key_file, key_buffer, sizeof key_buffer)) {
            fprintf(stderr, "cannot read a key from %s\n", settings.key_file);
            return 2;
        }
        key = key_buffer;
    }
    {
        int status = run(&settings, key);
        memset(key_buffer, 0, sizeof key_buffer); /* not kept longer than needed */
        return status;
    }
}
