/* A short tour of libquorvet's C interface, as a C application uses it: load
 * the field dictionary, build a message, encode it, decode the bytes again
 * and read and print what arrived.
 *
 *   message_c_tour [CONFIG_DIR]
 *
 * CONFIG_DIR (default: the current directory) holds "field_map.txt". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvet/quorvet.h"

/* The id of a dictionary field, or ends the program. */
static FieldID field(const char* name) {
    FieldID id = 0;
    if (!MD_FieldMap_name_to_id(name, &id)) {
        fprintf(stderr, "field %s is not in the dictionary\n", name);
        exit(1);
    }
    return id;
}

int main(int argc, char** argv) {
    const char* dir = argc > 1 ? argv[1] : ".";
    char path[4096];
    MD_MessageHandle* built;
    MD_MessageHandle* received;
    MD_DateTimeHandle* traded;
    const unsigned char* bytes = NULL;
    unsigned char* wire;
    uint32_t size;
    uint32_t i;
    int ok = 1;

    /* The dictionary: names, ids and types of the fields. */
    snprintf(path, sizeof path, "%s/field_map.txt", dir);
    if (!MD_FieldMap_reload_text(path) || MD_FieldMap_size() == 0) {
        fprintf(stderr, "cannot load the dictionary %s\n", path);
        return 1;
    }
    printf("C tour: dictionary %s, %lu fields\n", path, (unsigned long)MD_FieldMap_size());

    /* Build a quote in the compact mInt encoding. */
    built = MD_Message_new_mInt();
    traded = MD_DateTime_new(20261211, 93000000, -300);
    if (built == NULL || traded == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    {
        const unsigned char qualifiers[] = {'X', 'T'};
        Buffer qualifier_view = {qualifiers, sizeof qualifiers};
        ok &= MD_Message_add_cstring(built, field("DSPLY_NAME"), "ACME CORP");
        ok &= MD_Message_add_double(built, field("BID"), 99.5);
        ok &= MD_Message_add_double(built, field("ASK"), 99.75);
        ok &= MD_Message_add_int(built, field("BIDSIZE"), 300);
        ok &= MD_Message_add_int64(built, field("TRDVOL_1"), INT64_C(12000000000));
        ok &= MD_Message_add_char(built, field("CURRENCY"), 'U');
        ok &= MD_Message_add_datetime(built, field("TRADE_DATETIME"), traded);
        ok &= MD_Message_add_epoch_ns(built, field("QUOTIM_NS"), UINT64_C(1765443000123456789));
        ok &= MD_Message_add_buffer(built, field("PRC_QL_CD"), qualifier_view);
        /* A later update changes a field in place. */
        ok &= MD_Message_update_double(built, field("BID"), 99.625);
    }
    MD_DateTime_delete(traded);
    if (!ok) {
        fprintf(stderr, "building the message failed\n");
        return 1;
    }

    /* Encode: the bytes a publisher would send. */
    size = MD_Message_get_size(built);
    if (!MD_Message_get_binary(built, &bytes)) return 1;
    wire = malloc(size);
    if (wire == NULL) return 1;
    memcpy(wire, bytes, size);
    printf("encoded %u bytes, %lu fields:", (unsigned)size,
           (unsigned long)MD_Message_field_count(built));
    MD_Message_delete(built);
    for (i = 0; i < size && i < 16; ++i) printf(" %02x", wire[i]);
    printf("%s\n", size > 16 ? " ..." : "");

    /* Decode: the first byte chooses the encoding. */
    received = MD_Message_create_from_bytes(wire, size);
    free(wire);
    if (received == NULL) {
        fprintf(stderr, "decoding failed\n");
        return 1;
    }
    {
        const char* name = NULL;
        double bid = 0;
        int64_t volume = 0;
        const char* symbol = NULL;
        MD_DateTimeHandle* when = MD_DateTime_new_empty();
        int date = 0;
        int16_t offset = 0;
        size_t count = MD_Message_field_count(received);
        FieldID* ids = malloc(count * sizeof *ids);

        if (ids != NULL && MD_Message_get_field_ids(received, ids, count)) {
            printf("decoded %lu fields:", (unsigned long)count);
            for (i = 0; i < count; ++i)
                printf(" %s", MD_FieldMap_id_to_name(ids[i], &name) ? name : "?");
            printf("\n");
        }
        free(ids);

        if (MD_Message_get_cstring(received, field("DSPLY_NAME"), &symbol) &&
            MD_Message_get_double(received, field("BID"), &bid) &&
            MD_Message_get_int64(received, field("TRDVOL_1"), &volume) &&
            MD_Message_get_datetime(received, field("TRADE_DATETIME"), when) &&
            MD_DateTime_date(when, &date) && MD_DateTime_exch_gmt_offset(when, &offset)) {
            printf("%s bid %.3f volume %lld traded %d (GMT offset %d min)\n", symbol, bid,
                   (long long)volume, date, offset);
        } else {
            ok = 0;
        }
        MD_DateTime_delete(when);
    }

    /* The printer: one line per field, names from the dictionary. */
    ok &= MD_Message_print(received);
    MD_Message_delete(received);
    return ok ? 0 : 1;
}
