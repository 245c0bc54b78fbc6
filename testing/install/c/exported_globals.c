/* The consumer's exported logging-callback variable, read by a C program
 * built against the installed package alone: null until set, then the very
 * callback the program gave (one variable shared with the library). And
 * message writers taken as pointers of their declared types. */
#include <stdio.h>

#include "quillora/quillora.h"
#include "quorvet/quorvet.h"

typedef bool (*DateTimeWriter)(const MD_Message*, FieldID, MD_DateTime*);
_Static_assert(__builtin_types_compatible_p(__typeof__(&MD_Message_add_datetime), DateTimeWriter),
               "MD_Message_add_datetime(const MD_Message*, FieldID, MD_DateTime*)");
_Static_assert(__builtin_types_compatible_p(__typeof__(&MD_Message_update_datetime),
                                            DateTimeWriter),
               "MD_Message_update_datetime(const MD_Message*, FieldID, MD_DateTime*)");

static void on_log(const LogMessage* message) { LogMessage_delete((LogMessageHandle*)message); }

int main(void) {
    printf("s_logging_callback %s\n", s_logging_callback == NULL ? "null" : "set");
    ZQConsumer_set_logging_callback(on_log);
    printf("s_logging_callback %s\n", s_logging_callback == on_log ? "on_log" : "other");
    ZQConsumer_set_logging_callback(NULL);
    return 0;
}
