/* The consumer's C header driven from strict C99: value handles made, read,
 * copied and freed as a C application does. Exits 0 when every check holds. */
#include <stdio.h>
#include <string.h>

#include "quillora/quillora.h"

/* Failed checks add up here over all test functions, and main turns a count above zero into exit
   status 1. */
static int g_failures = 0;

/* Reports the failed condition and carries on, so one run shows every failure. The do/while makes
   the macro a single statement that is safe in an unbraced if. Most conditions join the call and
   its out value with &&, so the value is looked at only after the call succeeded. */
#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                                      \
        }                                                                      \
    } while (0)

/* Covers creation, reading, copying and freeing of error handles. The code starts as ZQ_E_UNKNOWN,
   so reading ZQ_NO_ERROR from a copy of NULL shows that the getter wrote it. */
static void errors(void) {
    Error* none = Error_new();
    Error* args = Error_new_args(ZQ_E_TIMEOUT, "timed out");
    Error* zero_with_text = Error_new_args(ZQ_NO_ERROR, "text");
    Error* copy = Error_new_copy(NULL);
    Error_ErrorCode code = ZQ_E_UNKNOWN;
    const char* text = NULL;
    bool result = false;

    CHECK(Error_NoError(none, &result) && result);
    CHECK(Error_NoError(zero_with_text, &result) && !result);
    CHECK(Error_get_error_code(copy, &code) && code == ZQ_NO_ERROR);
    CHECK(Error_get_error_code(args, &code) && code == ZQ_E_TIMEOUT);
    CHECK(Error_get_description(args, &text) && strcmp(text, "timed out") == 0);

    /* The copy must own its text: the source is deleted first, and the description is then fetched
       again from the copy, because the earlier pointer came from the freed handle. */
    CHECK(Error_copy(copy, args));
    Error_delete(args);
    CHECK(Error_get_description(copy, &text) && strcmp(text, "timed out") == 0);
    CHECK(Error_equals(copy, none, &result) && !result);

    /* NULL arguments give 0 and write nothing. */
    code = ZQ_E_LIMIT;
    CHECK(!Error_get_error_code(NULL, &code) && code == ZQ_E_LIMIT);
    CHECK(!Error_get_error_code(none, NULL));
    CHECK(!Error_copy(none, NULL));
    CHECK(!Error_equals(none, NULL, &result));
    Error_delete(NULL);

    Error_delete(none);
    Error_delete(zero_with_text);
    Error_delete(copy);
}

/* Works on default events only: type STOP, empty ID and no results. The out variables start with
   other values, so each check shows a real write. */
static void events(void) {
    Event* event = Event_new();
    Event* copy = Event_new_copy(event);
    Error* first = NULL;
    Error* second = NULL;
    Event_EventType type = COUNT;
    const char* text = "unset";
    bool has = true;
    bool no_error = false;

    CHECK(Event_get_type(copy, &type) && type == STOP);
    CHECK(Event_get_id(event, &text) && strcmp(text, "") == 0);
    CHECK(Event_get_value(event, "absent", &text) && strcmp(text, "") == 0);
    CHECK(Event_has_value(event, "absent", &has) && !has);
    CHECK(Event_get_all_values(event, &text) && strcmp(text, "") == 0);
    /* A NULL key is a failure, unlike an absent key, which succeeds with empty text. */
    CHECK(!Event_get_value(event, NULL, &text));

    /* Each call gives the caller an error handle of its own, so the pointers must differ and both
       need deleting. */
    CHECK(Event_get_error(event, &first) && Event_get_error(event, &second));
    CHECK(first != NULL && second != NULL && first != second);
    CHECK(Error_NoError(first, &no_error) && no_error);
    Error_delete(first);
    Error_delete(second);

    CHECK(Event_copy(event, copy));
    Event_delete(copy);
    Event_delete(event);
    Event_delete(NULL);
}

/* A new record and a copy of NULL must both read as empty. Every out variable starts with a value
   other than the expected default, such as -1 for the time, which must become 0. */
static void log_messages(void) {
    LogMessage* record = LogMessage_new();
    LogMessage* copy = LogMessage_new_copy(NULL);
    const char* text = "unset";
    int64_t time = -1;
    unsigned int micros = 9;
    LogMessage_LogLevel level = LOG_NONE;
    int line = -1;
    uint64_t tid = 9;

    CHECK(LogMessage_get_text(record, &text) && strcmp(text, "") == 0);
    CHECK(LogMessage_get_filename(copy, &text) && strcmp(text, "") == 0);
    CHECK(LogMessage_get_time(record, &time) && time == 0);
    CHECK(LogMessage_get_microseconds(record, &micros) && micros == 0);
    CHECK(LogMessage_get_level(record, &level) && level == LOG_ALL);
    CHECK(LogMessage_get_line_number(record, &line) && line == 0);
    CHECK(LogMessage_get_thread_id(record, &tid) && tid == 0);
    CHECK(!LogMessage_get_time(NULL, &time));
    LogMessage_delete(record);
    LogMessage_delete(copy);
    LogMessage_delete(NULL);
}

/* Pins the numeric values of the constants. A C program has them compiled in, so renumbering one
   would break callers built against the earlier header. */
static void constants(void) {
    ZQConsumer_DataSource source = DATASOURCE_COUNT;
    ZQConsumer_SnapshotMode snapshot = REQUEST_SNAPSHOT;
    ZQConsumer_DataMode mode = CANNED;
    CHECK(HWM_UNLIMITED == 0 && NO_TIMEOUT == 0);
    CHECK(source == 2 && snapshot == 1 && mode == 2 && MARKET == 0 && RECOVERY == 1);
    CHECK(ZQ_E_UNEXPECTED_UNSUBSCRIBE == 16 && RECOVERY_COMPLETE == 12 && LOG_NONE == 6);
    CHECK(s_logging_callback == NULL);
}

/* Covers only the NULL cases: both getters must fail without touching their out pointers, and the
   delete must do nothing. */
static void toolkit_messages(void) {
    MD_Message* data = NULL;
    const char* topic = NULL;
    CHECK(!ToolkitMessage_get_data(NULL, &data) && data == NULL);
    CHECK(!ToolkitMessage_get_topic(NULL, &topic) && topic == NULL);
    ToolkitMessage_delete(NULL);
}

int main(void) {
    errors();
    events();
    log_messages();
    toolkit_messages();
    constants();
    if (g_failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", g_failures);
        return 1;
    }
    return 0;
}
