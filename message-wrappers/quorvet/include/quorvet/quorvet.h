/* quorvet.h: the C interface of libquorvet, the market-data message library.
 * Plain C (C99 and later), also usable from C++.
 *
 * Handles. MD_MessageHandle and MD_DateTimeHandle are structures whose one
 * member `ptr` owns one message or one date-time. A handle is made by the
 * function that returns it and freed only by the matching _delete function
 * (MD_Message_delete, MD_DateTime_delete), which also destroys the object it
 * owns. A function that makes a handle returns NULL instead of a handle
 * without an object, so every non-NULL handle it gives is valid until it is
 * deleted. A handle is used by one thread at a time; different handles may
 * be used in parallel. A message handle passed to a C callback by the
 * toolkit is valid only during that callback.
 *
 * Results. A function with a bool result returns 1 when the operation was
 * done and 0 otherwise. A NULL handle, NULL out-parameter or NULL data
 * pointer gives 0 (or NULL) without any other effect. Out-parameters are
 * written only when the result is 1. No C++ exception leaves this interface:
 * a failure inside gives 0 or NULL.
 *
 * Views. String and Buffer do not own what they point at. Filled by a read,
 * they point into the message's buffer and stay valid until the message is
 * changed or destroyed; passed to a write, their bytes are copied into the
 * message. Their 16-bit size limits a value to 65535 bytes.
 *
 * Dictionary. The MD_FieldMap_* functions act on the one field dictionary of
 * the process. Names it hands out stay valid until it is reloaded or
 * destroyed. Reloading or destroying it while another thread uses it, or any
 * message, is not allowed.
 */
#ifndef QUORVET_QUORVET_H
#define QUORVET_QUORVET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
namespace MD {
class MD_Message;
class MD_DateTime;
}  // namespace MD
extern "C" {
#endif

typedef uint16_t FieldID; /* a field id */
typedef int TypeID;       /* a type code of the type table */

/* Owns one message. */
typedef struct MD_MessageHandle {
#ifdef __cplusplus
    MD::MD_Message* ptr;
#else
    void* ptr;
#endif
} MD_MessageHandle;
typedef MD_MessageHandle MD_Message;

/* Owns one date-time (date, time of day, exchange offset from GMT). */
typedef struct MD_DateTimeHandle {
#ifdef __cplusplus
    MD::MD_DateTime* ptr;
#else
    void* ptr;
#endif
} MD_DateTimeHandle;
typedef MD_DateTimeHandle MD_DateTime;

/* A view of text inside a message (not necessarily zero-terminated). */
typedef struct String {
    const char* ptr;
    uint16_t size;
} String;

/* A view of bytes inside a message. */
typedef struct Buffer {
    const unsigned char* ptr;
    uint16_t size;
} Buffer;

/* ---- Field dictionary ---------------------------------------------------- */

/* Creates the dictionary from an XML file, before anything else has built it:
 * 0 loaded (an empty path gives an empty dictionary), -1 a dictionary exists
 * already (unchanged), -2 the file could not be loaded (the dictionary now
 * exists, empty or partly filled), -3 `file` is NULL. */
int MD_FieldMap_load_file(const char* file);
/* Frees the dictionary; the next use builds a new one by the default search.
 * Messages built before must have been destroyed. */
void MD_FieldMap_destroy(void);
/* Empty the dictionary and load it again: from an XML file (an empty path
 * runs the default search), from an XML file, from a text file. 0 when the
 * load failed; the dictionary is then empty or partly filled. */
bool MD_FieldMap_reload(const char* file);
bool MD_FieldMap_reload_xml(const char* file);
bool MD_FieldMap_reload_text(const char* file);
/* Number of fields; 0 when the dictionary cannot be built. */
size_t MD_FieldMap_size(void);
/* Lookups; 0 for an unknown id or name. */
bool MD_FieldMap_id_to_type(FieldID id, TypeID* type_out);
bool MD_FieldMap_id_to_name(FieldID id, const char** name_out);
bool MD_FieldMap_name_to_id(const char* name, FieldID* id_out);
bool MD_FieldMap_name_to_type(const char* name, TypeID* type_out);

/* ---- Date-time ------------------------------------------------------------- */

/* `date` is YYYYMMDD; a year outside 1900..2155 ends the process. */
MD_DateTimeHandle* MD_DateTime_new(int date, int time, int16_t exch_gmt_offset);
/* Date 19000000, time 0, offset 0. */
MD_DateTimeHandle* MD_DateTime_new_empty(void);
void MD_DateTime_delete(MD_DateTimeHandle* d);
/* The 8-byte form: MD_DateTime_serialized_size() bytes at `dst` / `src`. */
bool MD_DateTime_serialize(char* dst, const MD_DateTimeHandle* src);
bool MD_DateTime_deserialize(MD_DateTimeHandle* dst, const char* src);
size_t MD_DateTime_serialized_size(void);
bool MD_DateTime_date(MD_DateTimeHandle* d, int* result_out); /* YYYYMMDD */
bool MD_DateTime_time(MD_DateTimeHandle* d, int* result_out); /* 28-bit time */
bool MD_DateTime_exch_gmt_offset(MD_DateTimeHandle* d, int16_t* result_out);

/* ---- Messages -------------------------------------------------------------- */

/* An empty mInt message: size 1 (the header byte 6), no field. */
MD_MessageHandle* MD_Message_new_mInt(void);
/* The message decoded from a copy of `length` bytes, the encoding chosen by
 * the first byte; NULL for NULL `data`, `length` 0 or an unknown first byte. */
MD_MessageHandle* MD_Message_create_from_bytes(const unsigned char* data, unsigned int length);
/* A copy of the message in the same encoding. */
MD_MessageHandle* MD_Message_clone(MD_Message* m);
/* Destroys the message and frees the handle; NULL is ignored. */
void MD_Message_delete(MD_MessageHandle* m);

/* Typed access. get: 0 when the field is absent or of another type.
 * add: appends a field that is not present (0 when it is).
 * update: sets the field, adding it when absent. */
bool MD_Message_get_char(const MD_Message* m, FieldID fid, char* out);
bool MD_Message_add_char(const MD_Message* m, FieldID fid, char value);
bool MD_Message_update_char(const MD_Message* m, FieldID fid, char value);

bool MD_Message_get_int(const MD_Message* m, FieldID fid, int* out);
bool MD_Message_add_int(const MD_Message* m, FieldID fid, int value);
bool MD_Message_update_int(const MD_Message* m, FieldID fid, int value);

bool MD_Message_get_int64(const MD_Message* m, FieldID fid, int64_t* out);
bool MD_Message_add_int64(const MD_Message* m, FieldID fid, int64_t value);
bool MD_Message_update_int64(const MD_Message* m, FieldID fid, int64_t value);

bool MD_Message_get_float(const MD_Message* m, FieldID fid, float* out);
bool MD_Message_add_float(const MD_Message* m, FieldID fid, float value);
bool MD_Message_update_float(const MD_Message* m, FieldID fid, float value);

bool MD_Message_get_double(const MD_Message* m, FieldID fid, double* out);
bool MD_Message_add_double(const MD_Message* m, FieldID fid, double value);
bool MD_Message_update_double(const MD_Message* m, FieldID fid, double value);

bool MD_Message_get_string(const MD_Message* m, FieldID fid, String* out);
bool MD_Message_add_string(const MD_Message* m, FieldID fid, String value);
bool MD_Message_update_string(const MD_Message* m, FieldID fid, String value);

/* Zero-terminated text: a read gives the stored text (0 when it is not
 * terminated inside the message); a write takes at most 65535 bytes. */
bool MD_Message_get_cstring(const MD_Message* m, FieldID fid, const char** out);
bool MD_Message_add_cstring(const MD_Message* m, FieldID fid, const char* value);
bool MD_Message_update_cstring(const MD_Message* m, FieldID fid, const char* value);

bool MD_Message_get_buffer(const MD_Message* m, FieldID fid, Buffer* out);
bool MD_Message_add_buffer(const MD_Message* m, FieldID fid, Buffer value);
bool MD_Message_update_buffer(const MD_Message* m, FieldID fid, Buffer value);

/* A read writes the value into the date-time that `out` owns. */
bool MD_Message_get_datetime(const MD_Message* m, FieldID fid, MD_DateTimeHandle* out);
bool MD_Message_add_datetime(const MD_Message* m, FieldID fid, MD_DateTime* value);
bool MD_Message_update_datetime(const MD_Message* m, FieldID fid, MD_DateTime* value);

/* Nanoseconds since 1970-01-01 00:00 UTC. */
bool MD_Message_get_epoch_ns(const MD_Message* m, FieldID fid, uint64_t* out);
bool MD_Message_add_epoch_ns(const MD_Message* m, FieldID fid, uint64_t value);
bool MD_Message_update_epoch_ns(const MD_Message* m, FieldID fid, uint64_t value);

/* The encoded message, header first; its length is MD_Message_get_size. */
bool MD_Message_get_binary(const MD_Message* m, const unsigned char** data);
/* Replaces the content with a copy of encoded bytes of the same encoding. */
bool MD_Message_set_binary(const MD_Message* m, const unsigned char* data, unsigned int length);
/* Exchanges the content of two messages of the same encoding (0 when the
 * encodings differ). */
bool MD_Message_swap(MD_Message* m1, MD_Message* m2);
bool MD_Message_erase(const MD_Message* m, FieldID fid);
/* Removes the listed fields; 1 when all of them were present. */
bool MD_Message_erase_array(const MD_Message* m, FieldID* fids, size_t fids_length);
void MD_Message_clear(const MD_Message* m);
/* 1 (empty) for a NULL handle. */
bool MD_Message_empty(const MD_Message* m);
bool MD_Message_exists(const MD_Message* m, FieldID fid);
/* Encoded size in bytes, header included; 0 for NULL. */
uint32_t MD_Message_get_size(const MD_Message* m);
/* Number of indexed fields; 0 for NULL. */
size_t MD_Message_field_count(const MD_Message* m);
/* whole + num / denom from three integer fields (defaults 0, 0 and 100);
 * 1 when any of the three was read. */
bool MD_Message_get_wnd(const MD_Message* m, FieldID whole_id, FieldID num_id, FieldID denom_id,
                        double* result_out);
/* Writes the message, one line per field, and an empty line to standard output. */
bool MD_Message_print(const MD_Message* m);
/* Copies the first `fids_out_length` field ids, in buffer order, to
 * `fids_out`; size the array with MD_Message_field_count. */
bool MD_Message_get_field_ids(const MD_Message* m, FieldID* fids_out, size_t fids_out_length);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUORVET_QUORVET_H */
