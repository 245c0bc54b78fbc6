/* The C interface of libquorvet, driven from plain C through its public
 * header only: every exported function, with NULL arguments and failure
 * results. Writes its own dictionaries into a temporary directory. One
 * process, so the order of the steps matters: the dictionary's first-use
 * failures come first. Prints "N passed, M failed" and exits non-zero on a
 * failure. */
#define _XOPEN_SOURCE 700

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorvet/quorvet.h"

/* Both counters belong to the parent process: the child forked in test_date_time leaves without
   adding to them. g_failed alone decides the exit status. */
static int g_passed = 0;
static int g_failed = 0;

/* Evaluates the condition exactly once, so a call with effects may stand inside it, and lets the
   test go on after a failure. The do-while form makes it one statement, which the unbraced if/else
   in test_unterminated_text needs. Where a call is joined by && to a look at its out-parameter,
   the call runs first and the comparison sees what it left there. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (cond) {                                                                  \
            ++g_passed;                                                              \
        } else {                                                                     \
            ++g_failed;                                                              \
            fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                            \
    } while (0)

/* Field ids of the test dictionary. */
enum {
    /* These ids must agree with the lines of DICTIONARY_TEXT. The gaps are used too: id 2 and ids
       40 to 42 belong to no field, and F_UNKNOWN lies above the largest defined id, 32. */
    F_CHAR = 1,
    F_INT = 10,
    F_STRING = 12,
    F_INT64 = 13,
    F_FLOAT = 14,
    F_DOUBLE = 15,
    F_BUFFER = 16,
    F_DATETIME = 17,
    F_EPOCH = 18,
    F_PX_WHOLE = 30,
    F_PX_NUM = 31,
    F_PX_DENOM = 32,
    F_UNKNOWN = 999
};

/* One field per line: name, id, type. The type words come back as numbers in test_queries, for
   example INT as 2, BUFFER as 14 and EPOCH_NSEC as 22. */
static const char* const DICTIONARY_TEXT =
    "TEST_CHAR 1 CHAR\n"
    "TEST_INT 10 INT\n"
    "TEST_STRING 12 STRING\n"
    "TEST_INT64 13 INT64\n"
    "TEST_FLOAT 14 FLOAT\n"
    "TEST_DOUBLE 15 DOUBLE\n"
    "TEST_BUFFER 16 BUFFER\n"
    "TEST_DATETIME 17 DATETIME\n"
    "TEST_EPOCH 18 EPOCH_NSEC\n"
    "PX_WHOLE 30 INT\n"
    "PX_NUM 31 INT\n"
    "PX_DENOM 32 INT\n";
/* Must equal the number of lines in DICTIONARY_TEXT; adding a field there without changing this
   fails the size checks in test_reloads. */
enum { DICTIONARY_SIZE = 12 };

/* Holds two fields, with ids the text dictionary lacks, so a size of 2 or 12 tells which of the
   two files was loaded last. */
static const char* const DICTIONARY_XML =
    "<?xml version=\"1.0\"?>\n<Root><FieldDefinition>"
    "<Entry><Name>XML_ONE</Name><Code>5</Code><Type>INT</Type></Entry>"
    "<Entry><Name>XML_TWO</Name><Code>6</Code><Type>STRING</Type></Entry>"
    "</FieldDefinition></Root>\n";

static char g_root[64];
static char g_good_dir[128];
static char g_bad_dir[128];
static char g_text_file[192];
static char g_xml_file[192];

/* Replaces any content the file had. A set-up failure exits with 2, which keeps it apart from the
   1 that main returns for failed checks. */
static void write_file(const char* path, const char* content) {
    FILE* f = fopen(path, "w");
    if (f == NULL) {
        perror(path);
        exit(2);
    }
    fputs(content, f);
    fclose(f);
}

static void make_files(void) {
    /* mkdtemp writes the final name over the X characters, so the template has to sit in a
       writable array, and the other paths can be built only after it succeeds. */
    strcpy(g_root, "/tmp/quorvet_c_api.XXXXXX");
    if (mkdtemp(g_root) == NULL) {
        perror("mkdtemp");
        exit(2);
    }
    snprintf(g_good_dir, sizeof g_good_dir, "%s/good", g_root);
    snprintf(g_bad_dir, sizeof g_bad_dir, "%s/bad", g_root);
    mkdir(g_good_dir, 0700);
    mkdir(g_bad_dir, 0700);
    snprintf(g_text_file, sizeof g_text_file, "%s/field_map.txt", g_good_dir);
    /* This file lies in the root, outside both directories that CONFIG_PATH is set to, and is
       loaded by naming it. field_map.txt, in the good directory, is the one the default search
       finds. */
    snprintf(g_xml_file, sizeof g_xml_file, "%s/dictionary.xml", g_root);
    write_file(g_text_file, DICTIONARY_TEXT);
    write_file(g_xml_file, DICTIONARY_XML);
    /* Found by the default search, but no dictionary: the first load throws. */
    {
        char path[192];
        snprintf(path, sizeof path, "%s/FieldDefinition.xml", g_bad_dir);
        write_file(path, "<Root><Other/></Root>\n");
    }
}

static void remove_files(void) {
    char command[128];
    /* The name comes from the fixed template above and holds no quote character, so the single
       quotes keep it one argument of the shell command. A failed removal is only reported; it does
       not count as a failed check. */
    snprintf(command, sizeof command, "rm -rf '%s'", g_root);
    if (system(command) != 0) fprintf(stderr, "could not remove %s\n", g_root);
}

/* A failing first build of the dictionary reaches no C caller. */
static void test_first_use_failure(void) {
    /* A value no lookup in these tests returns: if it is still there after a failed call, the
       out-parameter was not written. */
    TypeID type = -7;
    /* Has to be set before the first call that needs a dictionary, because that call runs the
       search. */
    setenv("CONFIG_PATH", g_bad_dir, 1);

    CHECK(MD_Message_new_mInt() == NULL);
    /* Destroying between the checks makes the next call start without a dictionary, so the
       different entry points all meet the failing build themselves. */
    MD_FieldMap_destroy();
    {
        /* A complete mInt message without fields. test_new_and_decode decodes the same byte
           successfully, so the NULL here comes from the dictionary and not from the input. */
        const unsigned char empty_mint[] = {6};
        CHECK(MD_Message_create_from_bytes(empty_mint, 1) == NULL);
    }
    MD_FieldMap_destroy();
    /* Zero is the failure value passed to `guarded`; the caller cannot tell it from the size of an
       empty dictionary. */
    CHECK(MD_FieldMap_size() == 0);
    MD_FieldMap_destroy();
    CHECK(!MD_FieldMap_id_to_type(F_INT, &type) && type == -7);
    MD_FieldMap_destroy();
    CHECK(!MD_FieldMap_reload(""));
    MD_FieldMap_destroy();
}

static void test_load_file(void) {
    setenv("CONFIG_PATH", g_good_dir, 1);
    MD_FieldMap_destroy();
    /* The results separate the cases: -3 for a NULL name, refused before the dictionary is
       touched, -2 for a load that failed, -1 when a dictionary already exists, and 0 for success. */
    CHECK(MD_FieldMap_load_file(NULL) == -3);
    CHECK(MD_FieldMap_load_file("/nonexistent/dictionary.xml") == -2);
    /* CONFIG_PATH now names the good directory, so a fresh search would give 12 fields. The 0
       shows that the failed load left an empty dictionary in place, which is also why the next
       load of a good file gets -1 until the dictionary is destroyed. */
    CHECK(MD_FieldMap_size() == 0);
    CHECK(MD_FieldMap_load_file(g_xml_file) == -1);
    CHECK(MD_FieldMap_size() == 0);

    MD_FieldMap_destroy();
    CHECK(MD_FieldMap_load_file(g_xml_file) == 0);
    CHECK(MD_FieldMap_size() == 2);
    /* A successful load also blocks the next one; replacing a dictionary in use takes a reload or
       a destroy first. */
    CHECK(MD_FieldMap_load_file(g_xml_file) == -1);

    MD_FieldMap_destroy();
    CHECK(MD_FieldMap_load_file("") == 0);
    CHECK(MD_FieldMap_size() == 0);
    MD_FieldMap_destroy();
    MD_FieldMap_destroy(); /* destroying no dictionary is harmless */
}

static void test_reloads(void) {
    setenv("CONFIG_PATH", g_good_dir, 1);
    CHECK(!MD_FieldMap_reload(NULL));
    CHECK(!MD_FieldMap_reload_xml(NULL));
    CHECK(!MD_FieldMap_reload_text(NULL));

    /* Unlike load_file, a reload replaces the existing dictionary without a destroy before it. */
    CHECK(MD_FieldMap_reload_xml(g_xml_file));
    CHECK(MD_FieldMap_size() == 2);
    CHECK(MD_FieldMap_reload_xml(""));
    CHECK(MD_FieldMap_size() == 0);
    CHECK(MD_FieldMap_reload("")); /* default search */
    CHECK(MD_FieldMap_size() == DICTIONARY_SIZE);
    CHECK(MD_FieldMap_reload(g_xml_file));
    CHECK(MD_FieldMap_size() == 2);
    CHECK(!MD_FieldMap_reload("/nonexistent/dictionary.xml"));
    CHECK(!MD_FieldMap_reload_text("/nonexistent/field_map.txt"));
    /* Loads a known dictionary again after the failed reloads. The later tests depend on it: they
       use the F_ ids and the TEST_ names without loading anything themselves. */
    CHECK(MD_FieldMap_reload_text(g_text_file));
    CHECK(MD_FieldMap_size() == DICTIONARY_SIZE);
}

static void test_queries(void) {
    /* The three start values are markers. The wrappers assign the out-parameter only after the
       lookup has returned, so a lookup that throws leaves the marker as it was. */
    TypeID type = -7;
    const char* name = "unchanged";
    FieldID id = 4242;

    CHECK(MD_FieldMap_id_to_type(F_INT, &type) && type == 2);
    CHECK(MD_FieldMap_id_to_type(F_EPOCH, &type) && type == 22);
    /* Put back before the failing lookups; otherwise the 22 of the last success would be compared
       and the check would say nothing about the failure. */
    type = -7;
    CHECK(!MD_FieldMap_id_to_type(F_UNKNOWN, &type) && type == -7); /* above the largest id */
    CHECK(!MD_FieldMap_id_to_type(2, &type) && type == -7);         /* a gap */
    CHECK(!MD_FieldMap_id_to_type(F_INT, NULL));

    /* The text handed out is the dictionary's own character data, not a copy for the caller, so it
       is not freed here and is compared before the dictionary changes. */
    CHECK(MD_FieldMap_id_to_name(F_STRING, &name) && strcmp(name, "TEST_STRING") == 0);
    name = "unchanged";
    CHECK(!MD_FieldMap_id_to_name(F_UNKNOWN, &name) && strcmp(name, "unchanged") == 0);
    CHECK(!MD_FieldMap_id_to_name(F_STRING, NULL));

    CHECK(MD_FieldMap_name_to_id("TEST_DOUBLE", &id) && id == F_DOUBLE);
    id = 4242;
    CHECK(!MD_FieldMap_name_to_id("NO_SUCH_FIELD", &id) && id == 4242);
    CHECK(!MD_FieldMap_name_to_id(NULL, &id) && id == 4242);
    CHECK(!MD_FieldMap_name_to_id("TEST_DOUBLE", NULL));

    CHECK(MD_FieldMap_name_to_type("TEST_BUFFER", &type) && type == 14);
    type = -7;
    CHECK(!MD_FieldMap_name_to_type("NO_SUCH_FIELD", &type) && type == -7);
    CHECK(!MD_FieldMap_name_to_type(NULL, &type) && type == -7);
    CHECK(!MD_FieldMap_name_to_type("TEST_BUFFER", NULL));
}

static void test_date_time(void) {
    MD_DateTimeHandle* d = MD_DateTime_new(20261211, 93000000, -300);
    MD_DateTimeHandle* e = MD_DateTime_new_empty();
    int date = -1, time = -1;
    int16_t offset = 1;
    char bytes[8];

    CHECK(d != NULL && e != NULL);
    /* The `bytes` array above has this size; if the packed form grew, serialize would need a
       larger array here. */
    CHECK(MD_DateTime_serialized_size() == 8);
    /* The readers bind to pointers of their declared types. */
    bool (*date_of)(MD_DateTimeHandle*, int*) = MD_DateTime_date;
    bool (*time_of)(MD_DateTimeHandle*, int*) = MD_DateTime_time;
    bool (*offset_of)(MD_DateTimeHandle*, int16_t*) = MD_DateTime_exch_gmt_offset;
    CHECK(date_of(d, &date) && date == 20261211);
    CHECK(time_of(d, &time) && time == 93000000);
    CHECK(offset_of(d, &offset) && offset == -300);
    /* The empty value reads as year 1900 with month 0 and day 0, so it differs from the real date
       19000101 used further down. */
    CHECK(MD_DateTime_date(e, &date) && date == 19000000);
    CHECK(MD_DateTime_time(e, &time) && time == 0);
    CHECK(MD_DateTime_exch_gmt_offset(e, &offset) && offset == 0);

    /* Serialise, then read back into the empty value. */
    CHECK(MD_DateTime_serialize(bytes, d));
    CHECK(MD_DateTime_deserialize(e, bytes));
    CHECK(MD_DateTime_date(e, &date) && date == 20261211);
    CHECK(MD_DateTime_time(e, &time) && time == 93000000);
    CHECK(MD_DateTime_exch_gmt_offset(e, &offset) && offset == -300);

    /* The packed word, least significant byte first: time 5, day 1, month 1,
     * year 1900, offset 0. */
    {
        MD_DateTimeHandle* small = MD_DateTime_new(19000101, 5, 0);
        /* Read as one little-endian number this is 0x210000005, that is 5 + 2^28 + 2^33: the time
           starts at bit 0, the day at bit 28 and the month at bit 33. Year 1900 and offset 0 add
           nothing. The bytes are a storage format, so a change of layout must fail here. */
        const char expected[8] = {0x05, 0x00, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00};
        CHECK(MD_DateTime_serialize(bytes, small) && memcmp(bytes, expected, 8) == 0);
        MD_DateTime_delete(small);
    }

    /* NULL handles and out-parameters. */
    date = -1;
    time = -1;
    offset = 1;
    CHECK(!MD_DateTime_date(NULL, &date) && date == -1);
    CHECK(!MD_DateTime_time(NULL, &time) && time == -1);
    CHECK(!MD_DateTime_exch_gmt_offset(NULL, &offset) && offset == 1);
    CHECK(!MD_DateTime_date(d, NULL));
    CHECK(!MD_DateTime_time(d, NULL));
    CHECK(!MD_DateTime_exch_gmt_offset(d, NULL));
    CHECK(!MD_DateTime_serialize(NULL, d));
    CHECK(!MD_DateTime_serialize(bytes, NULL));
    CHECK(!MD_DateTime_deserialize(NULL, bytes));
    CHECK(!MD_DateTime_deserialize(d, NULL));
    MD_DateTime_delete(NULL);

    MD_DateTime_delete(d);
    MD_DateTime_delete(e);

    /* A year outside 1900..2155 ends the process with status 1. */
    {
        pid_t child;
        int status = 0;
        /* Empties the output buffers before the fork. The child ends through a normal exit, which
           flushes its copy of them, and pending text would then appear twice. */
        fflush(NULL);
        child = fork();
        if (child == 0) {
            MD_DateTime_new(18991231, 0, 0);
            /* Reached only if the constructor call returns. Status 99 then differs from the
               expected 1, and _exit skips the flushing and exit handlers that belong to the
               parent. */
            _exit(99);
        }
        /* If fork fails, child is -1 and the check fails without waiting; status then stays 0, so
           the next check fails as well. */
        CHECK(child > 0 && waitpid(child, &status, 0) == child);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    }
}

static void test_new_and_decode(void) {
    const unsigned char empty_mint[] = {6};
    /* The first byte selects the encoding: 6 gives an mInt message, while 99 names none and yields
       NULL. */
    const unsigned char unknown[] = {99, 1, 2};
    const unsigned char* bytes = NULL;
    MD_MessageHandle* m = MD_Message_new_mInt();

    CHECK(m != NULL);
    /* A message without fields still has its leading encoding byte, so its size is 1 and not 0. */
    CHECK(MD_Message_get_size(m) == 1);
    CHECK(MD_Message_empty(m));
    CHECK(MD_Message_field_count(m) == 0);
    CHECK(MD_Message_get_binary(m, &bytes) && bytes != NULL && bytes[0] == 6);
    MD_Message_delete(m);

    m = MD_Message_create_from_bytes(empty_mint, 1);
    CHECK(m != NULL && MD_Message_get_size(m) == 1 && MD_Message_empty(m));
    /* The old pointer led into the message just deleted. Clearing it makes the next check prove
       that get_binary set it again. */
    bytes = NULL;
    CHECK(MD_Message_get_binary(m, &bytes) && bytes != NULL && bytes[0] == 6);
    MD_Message_delete(m);

    CHECK(MD_Message_create_from_bytes(unknown, sizeof unknown) == NULL);
    CHECK(MD_Message_create_from_bytes(NULL, 1) == NULL);
    CHECK(MD_Message_create_from_bytes(empty_mint, 0) == NULL);
    CHECK(MD_Message_clone(NULL) == NULL);
    MD_Message_delete(NULL);
}

/* add, add again (refused), read, update, read; NULL handle and out-parameter;
 * the wrong field. */
#define ROUND_TRIP(kind, ctype, fid, first, second)                           \
    do {                                                                      \
        ctype got_ = first;                                                   \
        CHECK(MD_Message_add_##kind(m, fid, first));                          \
        CHECK(!MD_Message_add_##kind(m, fid, second));                        \
        CHECK(MD_Message_get_##kind(m, fid, &got_) && got_ == first);         \
        CHECK(MD_Message_update_##kind(m, fid, second));                      \
        CHECK(MD_Message_get_##kind(m, fid, &got_) && got_ == second);        \
        CHECK(!MD_Message_get_##kind(NULL, fid, &got_) && got_ == second);    \
        CHECK(!MD_Message_get_##kind(m, fid, NULL));                          \
        CHECK(!MD_Message_get_##kind(m, F_UNKNOWN, &got_) && got_ == second); \
        CHECK(!MD_Message_add_##kind(NULL, fid, first));                      \
        CHECK(!MD_Message_update_##kind(NULL, fid, first));                   \
    } while (0)

static void test_typed_access(void) {
    MD_MessageHandle* m = MD_Message_new_mInt();
    if (m == NULL) {
        /* Counts one failure and ends this test, since the calls below would only repeat it. The
           other tests still run. */
        CHECK(m != NULL);
        return;
    }

    /* The macro uses the local `m` and expects the field to be absent. It leaves the field present
       with the second value, which the checks below build on. */
    ROUND_TRIP(char, char, F_CHAR, 'a', 'z');
    ROUND_TRIP(int, int, F_INT, 7, -123456);
    /* Both values need more than 32 bits: 2^40 cut to 32 bits would read back as 0. */
    ROUND_TRIP(int64, int64_t, F_INT64, INT64_C(1) << 40, -INT64_C(5000000000));
    ROUND_TRIP(float, float, F_FLOAT, 1.5f, -0.25f);
    /* Comparing with == is right here because the stored double must come back unchanged; no
       arithmetic is done on it. */
    ROUND_TRIP(double, double, F_DOUBLE, 99.99, 1e-9);
    ROUND_TRIP(epoch_ns, uint64_t, F_EPOCH, UINT64_C(1765443000000000000), UINT64_C(1));

    /* A field read with another type's getter. */
    {
        int as_int = 5;
        /* F_DOUBLE is present, left there by its round trip, so the refusal comes from the type
           and not from a missing field. */
        CHECK(!MD_Message_get_int(m, F_DOUBLE, &as_int) && as_int == 5);
    }

    /* Text through views. */
    {
        /* The size leaves out the zero byte. get_cstring below still succeeds, which shows that
           the message stores a zero byte after the text. */
        String in = {"hello", 5};
        String out = {NULL, 0};
        const char* text = NULL;
        CHECK(MD_Message_add_string(m, F_STRING, in));
        CHECK(!MD_Message_add_string(m, F_STRING, in));
        CHECK(MD_Message_get_string(m, F_STRING, &out) && out.size == 5 &&
              memcmp(out.ptr, "hello", 5) == 0);
        CHECK(MD_Message_get_cstring(m, F_STRING, &text) && strcmp(text, "hello") == 0);
        in.ptr = "hi";
        in.size = 2;
        CHECK(MD_Message_update_string(m, F_STRING, in));
        /* The text pointer leads into the message's own bytes, so it is fetched again after the
           update instead of being reused. */
        CHECK(MD_Message_get_cstring(m, F_STRING, &text) && strcmp(text, "hi") == 0);
        in.ptr = NULL;
        /* The size is still 2; a NULL pointer alone is enough for the conversion to refuse the
           view before the message is touched. */
        CHECK(!MD_Message_add_string(m, F_STRING, in));
        CHECK(!MD_Message_update_string(m, F_STRING, in));
        CHECK(!MD_Message_get_string(m, F_STRING, NULL));
        CHECK(!MD_Message_get_string(NULL, F_STRING, &out));
        CHECK(!MD_Message_get_cstring(m, F_STRING, NULL));
        text = "unchanged";
        CHECK(!MD_Message_get_cstring(NULL, F_STRING, &text) && strcmp(text, "unchanged") == 0);
        CHECK(!MD_Message_get_cstring(m, F_UNKNOWN, &text) && strcmp(text, "unchanged") == 0);
    }

    /* Zero-terminated text, and the 65535-byte limit. */
    {
        const char* text = NULL;
        char* long_text = malloc(70001);
        uint32_t size_before;
        /* The view checks left this field present, and add refuses a field that exists. */
        CHECK(MD_Message_erase(m, F_STRING));
        CHECK(MD_Message_add_cstring(m, F_STRING, "quote"));
        CHECK(!MD_Message_add_cstring(m, F_STRING, "again"));
        CHECK(MD_Message_get_cstring(m, F_STRING, &text) && strcmp(text, "quote") == 0);
        CHECK(MD_Message_update_cstring(m, F_STRING, "trade"));
        CHECK(MD_Message_get_cstring(m, F_STRING, &text) && strcmp(text, "trade") == 0);
        CHECK(!MD_Message_add_cstring(m, F_STRING, NULL));
        CHECK(!MD_Message_update_cstring(m, F_STRING, NULL));
        CHECK(!MD_Message_add_cstring(NULL, F_STRING, "x"));

        memset(long_text, 'x', 70000);
        long_text[70000] = '\0';
        size_before = MD_Message_get_size(m);
        /* strlen gives 70000, which does not fit the view's 16-bit size and would be cut to 4464.
           as_view tests the length before the cast, and the equal sizes show the message was left
           alone. */
        CHECK(!MD_Message_update_cstring(m, F_STRING, long_text));
        CHECK(MD_Message_get_size(m) == size_before);
        /* With the field gone, an add can no longer be refused as a duplicate, so the length is
           what stops the next two. */
        CHECK(MD_Message_erase(m, F_STRING));
        size_before = MD_Message_get_size(m);
        CHECK(!MD_Message_add_cstring(m, F_STRING, long_text));
        CHECK(MD_Message_get_size(m) == size_before && !MD_Message_exists(m, F_STRING));
        /* Shortens the text to 65536 characters, one above the limit. Cut to 16 bits this length
           would be 0, and the long text would pass for an empty one. */
        long_text[65536] = '\0';
        CHECK(!MD_Message_add_cstring(m, F_STRING, long_text));
        CHECK(MD_Message_get_size(m) == size_before);
        free(long_text);
    }

    /* Bytes through views. */
    {
        /* Zero bytes at the start and in the middle: a buffer is bounded by its size alone and
           does not end at a zero. */
        const unsigned char raw[] = {0, 1, 2, 0, 255};
        Buffer in = {raw, sizeof raw};
        Buffer out = {NULL, 0};
        CHECK(MD_Message_add_buffer(m, F_BUFFER, in));
        CHECK(!MD_Message_add_buffer(m, F_BUFFER, in));
        CHECK(MD_Message_get_buffer(m, F_BUFFER, &out) && out.size == sizeof raw &&
              memcmp(out.ptr, raw, sizeof raw) == 0);
        in.size = 2;
        CHECK(MD_Message_update_buffer(m, F_BUFFER, in));
        CHECK(MD_Message_get_buffer(m, F_BUFFER, &out) && out.size == 2 && out.ptr[1] == 1);
        in.ptr = NULL;
        CHECK(!MD_Message_add_buffer(m, F_BUFFER, in));
        CHECK(!MD_Message_update_buffer(m, F_BUFFER, in));
        CHECK(!MD_Message_get_buffer(m, F_BUFFER, NULL));
        CHECK(!MD_Message_get_buffer(NULL, F_BUFFER, &out));
    }

    /* Date-times through date-time handles. */
    {
        MD_DateTimeHandle* traded = MD_DateTime_new(20261211, 93000000, -300);
        MD_DateTimeHandle* later = MD_DateTime_new(20261212, 100000, 60);
        /* Reading a date-time writes into the object this handle already owns, so the handle must
           be made first, even though its value does not matter. */
        MD_DateTimeHandle* got = MD_DateTime_new_empty();
        /* A handle that exists but owns no date-time. Writes and reads must both refuse it, since
           either would otherwise follow its NULL pointer. */
        MD_DateTimeHandle no_value = {NULL};
        int date = 0;
        int16_t offset = 0;
        /* The writers take a plain date-time handle pointer. */
        _Static_assert(
            __builtin_types_compatible_p(__typeof__(&MD_Message_add_datetime),
                                         bool (*)(const MD_Message*, FieldID, MD_DateTime*)),
            "MD_Message_add_datetime takes MD_DateTime*");
        bool (*update_datetime)(const MD_Message*, FieldID, MD_DateTime*) =
            MD_Message_update_datetime;
        CHECK(MD_Message_add_datetime(m, F_DATETIME, traded));
        CHECK(!MD_Message_add_datetime(m, F_DATETIME, later));
        CHECK(MD_Message_get_datetime(m, F_DATETIME, got));
        CHECK(MD_DateTime_date(got, &date) && date == 20261211);
        CHECK(MD_DateTime_exch_gmt_offset(got, &offset) && offset == -300);
        CHECK(update_datetime(m, F_DATETIME, later));
        CHECK(MD_Message_get_datetime(m, F_DATETIME, got));
        CHECK(MD_DateTime_date(got, &date) && date == 20261212);
        CHECK(MD_DateTime_exch_gmt_offset(got, &offset) && offset == 60);
        CHECK(!MD_Message_add_datetime(m, F_DATETIME, NULL));
        CHECK(!MD_Message_update_datetime(m, F_DATETIME, NULL));
        CHECK(!MD_Message_update_datetime(m, F_DATETIME, &no_value));
        CHECK(!MD_Message_get_datetime(m, F_DATETIME, NULL));
        CHECK(!MD_Message_get_datetime(m, F_DATETIME, &no_value));
        CHECK(!MD_Message_get_datetime(NULL, F_DATETIME, got));
        CHECK(!MD_Message_get_datetime(m, F_UNKNOWN, got));
        MD_DateTime_delete(traded);
        MD_DateTime_delete(later);
        MD_DateTime_delete(got);
    }

    MD_Message_delete(m);
}

/* Received text that carries no zero byte inside the message is not handed
 * out as a C string. mInt records: id (2 bytes, little-endian), length, value. */
static void test_unterminated_text(void) {
    /* The value starts at offset 4. Its length of 3 includes the zero byte, so the view has size 2
       and the terminator is looked for at offset 6, inside the 7 bytes and zero: readable. */
    const unsigned char terminated[] = {6, F_STRING, 0, 3, 'a', 'b', 0};
    /* Same layout, but offset 6 holds 'c'. Handing this out as a C string would let strlen run
       past the end of the message. */
    const unsigned char unterminated[] = {6, F_STRING, 0, 3, 'a', 'b', 'c'};
    /* Length 0 means no value bytes, so the 4-byte message has no room for a zero byte after the
       text position. */
    const unsigned char empty_at_end[] = {6, F_STRING, 0, 0};
    const unsigned char* cases[] = {terminated, unterminated, empty_at_end};
    const unsigned int sizes[] = {sizeof terminated, sizeof unterminated, sizeof empty_at_end};
    const int readable[] = {1, 0, 0};
    size_t i;

    for (i = 0; i < 3; ++i) {
        MD_MessageHandle* m = MD_Message_create_from_bytes(cases[i], sizes[i]);
        const char* text = "unchanged";
        CHECK(m != NULL);
        if (m == NULL) continue;
        CHECK(MD_Message_get_cstring(m, F_STRING, &text) == readable[i]);
        if (readable[i])
            CHECK(strcmp(text, "ab") == 0);
        else
            CHECK(strcmp(text, "unchanged") == 0);
        MD_Message_delete(m);
    }
    /* The view itself is still readable: two bytes "ab". */
    {
        MD_MessageHandle* m = MD_Message_create_from_bytes(unterminated, sizeof unterminated);
        String view = {NULL, 0};
        /* The last value byte is left out of the view whether or not it is zero: length 3 gives
           size 2. A view carries its size, so it needs no terminator. */
        CHECK(MD_Message_get_string(m, F_STRING, &view) && view.size == 2 &&
              memcmp(view.ptr, "ab", 2) == 0);
        MD_Message_delete(m);
    }
}

static void test_field_operations(void) {
    MD_MessageHandle* m = MD_Message_new_mInt();
    MD_MessageHandle* copy;
    /* 777 marks a slot that must never be written, since the message holds three fields at most. */
    FieldID ids[4] = {0, 0, 0, 777};
    double price = -1;
    if (m == NULL) {
        CHECK(m != NULL);
        return;
    }

    CHECK(MD_Message_add_int(m, F_PX_WHOLE, 5));
    CHECK(MD_Message_add_int(m, F_PX_NUM, 1));
    CHECK(MD_Message_add_int(m, F_PX_DENOM, 4));
    CHECK(MD_Message_field_count(m) == 3);
    CHECK(!MD_Message_empty(m));

    /* Three fields, room for two: the first two in buffer order. */
    CHECK(MD_Message_get_field_ids(m, ids, 2));
    /* The call succeeds although one id did not fit, and it does not say how many were written; a
       caller learns the full number from field_count. */
    CHECK(ids[0] == F_PX_WHOLE && ids[1] == F_PX_NUM && ids[2] == 0 && ids[3] == 777);
    CHECK(MD_Message_get_field_ids(m, ids, 4));
    CHECK(ids[2] == F_PX_DENOM && ids[3] == 777);
    CHECK(MD_Message_get_field_ids(m, ids, 0));
    CHECK(!MD_Message_get_field_ids(m, NULL, 4));
    CHECK(!MD_Message_get_field_ids(NULL, ids, 4));

    /* Whole plus numerator over denominator: 5 + 1/4 = 5.25, which a double holds exactly, so ==
       is reliable. */
    CHECK(MD_Message_get_wnd(m, F_PX_WHOLE, F_PX_NUM, F_PX_DENOM, &price) && price == 5.25);
    price = -1;
    /* The result is built in a local variable and copied out only on success, so price keeps its
       -1. */
    CHECK(!MD_Message_get_wnd(m, 40, 41, 42, &price) && price == -1);
    CHECK(!MD_Message_get_wnd(m, F_PX_WHOLE, F_PX_NUM, F_PX_DENOM, NULL));
    CHECK(!MD_Message_get_wnd(NULL, F_PX_WHOLE, F_PX_NUM, F_PX_DENOM, &price));

    /* A clone is a separate copy. */
    copy = MD_Message_clone(m);
    CHECK(copy != NULL);
    CHECK(MD_Message_get_size(copy) == MD_Message_get_size(m));
    CHECK(MD_Message_erase(copy, F_PX_NUM));
    CHECK(MD_Message_exists(m, F_PX_NUM) && !MD_Message_exists(copy, F_PX_NUM));

    /* erase and erase_array. */
    CHECK(!MD_Message_erase(m, F_UNKNOWN));
    CHECK(!MD_Message_erase(NULL, F_PX_NUM));
    {
        FieldID some[] = {F_PX_NUM, F_UNKNOWN};
        FieldID rest[] = {F_PX_DENOM};
        /* False does not mean that nothing happened: the id that was present is erased even though
           the other one is missing, as the next check shows. */
        CHECK(!MD_Message_erase_array(m, some, 2)); /* not all present */
        CHECK(!MD_Message_exists(m, F_PX_NUM));
        CHECK(!MD_Message_erase_array(m, NULL, 1));
        CHECK(!MD_Message_erase_array(NULL, rest, 1));
        CHECK(MD_Message_erase_array(m, rest, 1));
        CHECK(MD_Message_field_count(m) == 1 && MD_Message_exists(m, F_PX_WHOLE));
    }
    CHECK(!MD_Message_exists(NULL, F_PX_WHOLE));

    /* set_binary: the content of another message. */
    {
        const unsigned char* bytes = NULL;
        CHECK(MD_Message_get_binary(copy, &bytes));
        /* The bytes still belong to `copy`, so they are used before `copy` is changed or deleted.
           It holds the whole and the denominator, its numerator having been erased above, hence
           the count of 2. */
        CHECK(MD_Message_set_binary(m, bytes, MD_Message_get_size(copy)));
        CHECK(MD_Message_field_count(m) == 2 && MD_Message_exists(m, F_PX_DENOM));
        CHECK(!MD_Message_set_binary(m, NULL, 1));
        CHECK(!MD_Message_set_binary(NULL, bytes, 1));
        CHECK(!MD_Message_get_binary(m, NULL));
        bytes = NULL;
        CHECK(!MD_Message_get_binary(NULL, &bytes) && bytes == NULL);
    }

    MD_Message_clear(m);
    CHECK(MD_Message_empty(m) && MD_Message_get_size(m) == 1 && MD_Message_field_count(m) == 0);
    MD_Message_clear(NULL);
    /* A NULL handle counts as empty, with size 0, whereas a real message without fields has size
       1. */
    CHECK(MD_Message_empty(NULL));
    CHECK(MD_Message_get_size(NULL) == 0);
    CHECK(MD_Message_field_count(NULL) == 0);

    MD_Message_delete(copy);
    MD_Message_delete(m);
}

static void test_swap(void) {
    MD_MessageHandle* a = MD_Message_new_mInt();
    MD_MessageHandle* b = MD_Message_new_mInt();
    /* A one-byte message of another encoding, needed because swap compares the protocols of its
       two messages. */
    const unsigned char itermap_bytes[] = {1};
    MD_MessageHandle* other = MD_Message_create_from_bytes(itermap_bytes, 1);
    int value = 0;
    uint32_t size_a, size_b;
    if (a == NULL || b == NULL || other == NULL) {
        CHECK(a != NULL && b != NULL && other != NULL);
        return;
    }

    CHECK(MD_Message_add_int(a, F_INT, 1));
    CHECK(MD_Message_add_cstring(b, F_STRING, "longer content"));
    CHECK(MD_Message_add_int(b, F_PX_WHOLE, 2));
    size_a = MD_Message_get_size(a);
    size_b = MD_Message_get_size(b);

    CHECK(MD_Message_swap(a, b));
    /* The contents change places while the handles stay with their owners, so both are still
       deleted separately below. */
    CHECK(MD_Message_get_size(a) == size_b && MD_Message_get_size(b) == size_a);
    CHECK(MD_Message_get_int(a, F_PX_WHOLE, &value) && value == 2);
    CHECK(MD_Message_exists(a, F_STRING) && !MD_Message_exists(a, F_INT));
    CHECK(MD_Message_get_int(b, F_INT, &value) && value == 1);
    CHECK(MD_Message_field_count(b) == 1);

    /* Another encoding would be read with the wrong rules: refused. */
    CHECK(!MD_Message_swap(a, other));
    /* The protocols are compared before anything moves, so a refused swap leaves both messages
       whole. */
    CHECK(MD_Message_get_size(a) == size_b && MD_Message_get_size(other) == 1);
    CHECK(!MD_Message_swap(a, NULL));
    CHECK(!MD_Message_swap(NULL, b));

    MD_Message_delete(a);
    MD_Message_delete(b);
    MD_Message_delete(other);
}

/* Output of MD_Message_print, captured from the standard output. */
static int print_captured(const MD_Message* m, char* out, size_t out_size) {
    int saved;
    int result;
    size_t n;
    FILE* capture = tmpfile();
    /* The value -1 matches neither the 1 nor the 0 that the callers expect, so a missing capture
       file shows up as a failed check. */
    if (capture == NULL) return -1;
    /* Sends text already buffered to the real output; flushed later, it would land in the capture
       file. */
    fflush(stdout);
    saved = dup(1);
    dup2(fileno(capture), 1);
    result = MD_Message_print(m);
    /* C++ output may pass through the C stdout buffer, so this must come before descriptor 1 is
       restored, or the printed text would miss the capture. */
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    /* Descriptor 1 shared its file position with the capture, so the position now stands behind
       the printed text. */
    rewind(capture);
    /* One byte is kept back for the closing zero; longer output is cut off. */
    n = fread(out, 1, out_size - 1, capture);
    out[n] = '\0';
    fclose(capture);
    return result;
}

static void test_print(void) {
    MD_MessageHandle* m = MD_Message_new_mInt();
    char text[512];
    char* second_end;
    if (m == NULL) {
        CHECK(m != NULL);
        return;
    }
    CHECK(MD_Message_add_int(m, F_INT, 42));
    CHECK(MD_Message_add_cstring(m, F_STRING, "IBM"));

    /* Two field lines with names, then one empty line. */
    CHECK(print_captured(m, text, sizeof text) == 1);
    CHECK(strncmp(text, "TEST_INT", 8) == 0 && strstr(text, "42\n") != NULL);
    second_end = strchr(strchr(text, '\n') + 1, '\n');
    CHECK(second_end != NULL && strncmp(strchr(text, '\n') + 1, "TEST_STRING", 11) == 0);
    /* The first newline ends the second field's line and the other comes from the std::endl in
       MD_Message_print. Comparing the whole rest also shows that nothing follows. */
    CHECK(second_end != NULL && strcmp(second_end, "\n\n") == 0);

    CHECK(print_captured(NULL, text, sizeof text) == 0 && text[0] == '\0');
    MD_Message_delete(m);
}

int main(void) {
    make_files();

    /* Must run before anything else builds a dictionary. test_reloads then leaves the text
       dictionary in place for the tests after it. */
    test_first_use_failure();
    test_load_file();
    test_reloads();
    test_queries();
    test_date_time();
    test_new_and_decode();
    test_typed_access();
    test_unterminated_text();
    test_field_operations();
    test_swap();
    test_print();

    /* Comes after the tests have deleted their messages, as no other user may be at work when the
       dictionary goes. */
    MD_FieldMap_destroy();
    remove_files();
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
