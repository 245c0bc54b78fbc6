// vorn_RT_FieldMap: the record protocol's field dictionary, loaded from XML:
// field ids to names and types and back, and the process default map that
// the message printers name fields through.
//
// Owns: its entries (RT_FieldMapImpl). Threads: a map is loaded by one
// thread; lookups only read. Must not: be destroyed while another thread uses
// it: create(..., true) destroys the default it replaces at once, so
// replacing the default while other threads print through it is the
// application's business.
#pragma once

#include <cstddef>

#include "vorn/rt/vorn_RtErrno.h"

namespace vorn {

class RT_FieldMapImpl;

class RT_FieldMap {
public:
    // A fixed underlying type: a file may give any number as a type, and it
    // is kept as written (no range check).
    enum FieldType : int {
        RT_NullType = 0,
        RT_CharType = 1,
        RT_StringType = 2,
        RT_IntegerType = 3,
        RT_PriceType = 4,
        RT_DecimalType = 5,
        RT_Reserved = 6,
        RT_Enumeration = 7,
        RT_DateType = 8,
        RT_TimeType = 9,
    };

    static constexpr int MAX_FIELD_NAME_SIZE = 128;   // declared for callers
    static constexpr int MAX_FIELD_NAME_DESCR = 256;  // declared for callers

    // The largest field-map file read, in bytes; a larger one is refused.
    static constexpr size_t DEFAULT_MAX_FILE_SIZE = 16u << 20;

    // A new map loaded from a file or from XML text, or null when the source
    // cannot be read or a file passes the size limit. With mk_default the
    // map becomes the process default and the default it replaces, if any,
    // is destroyed.
    static RT_FieldMap* create(const char* filename, bool mk_default);
    static RT_FieldMap* create(const char* data, size_t size, bool mk_default);
    // Frees a map made by create; when it is the default, the default becomes
    // null first. Null does nothing.
    static void destroy(RT_FieldMap* map);
    // The size limit of the files that create and append read (0 restores
    // DEFAULT_MAX_FILE_SIZE); returns the previous one. Process-wide.
    static size_t set_max_file_size(size_t bytes);
    static size_t max_file_size();
    // Installs `map` (or null) as the default and returns the previous one,
    // which it does not free.
    static const RT_FieldMap* set_default(const RT_FieldMap* map);
    static const RT_FieldMap* get_default();

    // Loads further entries: RT_E_NOT_FOUND for a file that cannot be opened
    // or read to its end, RT_E_LIMIT for a file larger than max_file_size()
    // (ERROR, nothing loaded), RT_E_RESOURCE for text the scanner refuses,
    // else RT_NO_ERROR.
    rt_errno append(const char* filename);
    rt_errno append(const char* data, size_t size);

    // The fid's name (the entry loaded last wins), or `default_if_not_found`.
    const char* get_name(int fid, const char* default_if_not_found) const;
    // Also stores the name's length (the default's for an unknown fid; the
    // default must then not be null).
    const char* get_name(int fid, size_t& fld_name_len, const char* default_if_not_found) const;
    // A name that starts with a decimal digit is read as the number at its
    // start; otherwise the fid of that name, or 0.
    int get_id(const char* name) const;
    int get_id(const char* name, FieldType* type) const;
    FieldType get_type(int fid) const;

    // Entries in load order, duplicates included; past the end: null, 0,
    // RT_NullType.
    unsigned int count() const;
    const char* get_name_by_idx(unsigned int idx) const;
    int get_id_by_idx(unsigned int idx) const;
    FieldType get_type_by_idx(unsigned int idx) const;

private:
    RT_FieldMap();
    ~RT_FieldMap();
    RT_FieldMap(const RT_FieldMap&) = delete;
    RT_FieldMap& operator=(const RT_FieldMap&) = delete;

    RT_FieldMapImpl* m_impl;
};

}  // namespace vorn
