// MD_FieldMap: the process-wide field dictionary (field id to name, type
// code and compact number; name to id). Created on first use by the default
// search along CONFIG_PATH, or explicitly from an XML file. Creation,
// explicit loading and destruction serialise on a leaf mutex; lookups take no
// lock, since a dictionary is immutable between loads. The reloads change the
// live dictionary: the caller keeps other threads away from it meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MD/MD_Types.h"

// The lock is only named here; the sources that take it include its header.
namespace boost {
class mutex;
}  // namespace boost

namespace MD {

namespace FIELDS {

// One dictionary entry; records compare by id alone.
struct field_rec {
    FieldID id;
    CompactID compact;
    DATATYPES::TypeID type;
    std::string name;

    bool operator<(const field_rec& other) const { return id < other.id; }
};

}  // namespace FIELDS

class MD_FieldMap {
public:
    typedef std::set<FIELDS::field_rec> FieldSet;
    typedef FieldSet::const_iterator const_iterator;

    // An empty dictionary.
    MD_FieldMap();
    MD_FieldMap(const MD_FieldMap&) = delete;
    MD_FieldMap& operator=(const MD_FieldMap&) = delete;

    // The process's dictionary; built by the default search when none exists.
    static MD_FieldMap* instance() {
        MD_FieldMap* current = m_instance.load(std::memory_order_acquire);
        return current != nullptr ? current : checked_get_fieldmap();
    }
    static MD_FieldMap* checked_get_fieldmap();
    // Creates the dictionary from the XML file `path`: 0 loaded, -1 a
    // dictionary exists already, -2 the load failed.
    static int load_file(const std::string& path);
    static void destroy();
    // Empty the dictionary in place and load it again.
    static void reload(const std::string& path);
    static void reload_xml(const std::string& path);
    static void reload_text(const std::string& path);
    static void clear_data_structures(MD_FieldMap* dictionary);

    void load();
    void load_field_map(const std::string& path);
    void load_field_def(const std::string& path);
    void insert_field(const FIELDS::field_rec& record);
    void load_helper();

    const_iterator findById(FIELDS::FieldID id) const {
        if (id >= m_id_index.size()) return m_fields.end();
        return m_id_index[id];
    }

    // findById and end() over a copy of the id index's bounds, for a loop
    // that looks up many ids while the dictionary stays as it is: the
    // bounds then stay in registers instead of being read again per id.
    class IdLookup {
    public:
        const_iterator findById(FIELDS::FieldID id) const {
            return id < m_count ? m_first[id] : m_end;
        }
        const_iterator end() const { return m_end; }

    private:
        friend class MD_FieldMap;
        IdLookup(const const_iterator* first, std::size_t count, const_iterator end)
            : m_first(first), m_count(count), m_end(end) {}
        const const_iterator* m_first;
        std::size_t m_count;
        const_iterator m_end;
    };
    IdLookup id_lookup() const {
        return IdLookup(m_id_index.data(), m_id_index.size(), m_fields.end());
    }
    const_iterator findByCompact(FIELDS::CompactID compact) const {
        if (compact >= m_compact_index.size()) return m_fields.end();
        return m_compact_index[compact];
    }
    const_iterator findByName(const std::string& name) const;

    DATATYPES::TypeID idToType(FIELDS::FieldID id) const;
    const std::string& idToName(FIELDS::FieldID id) const;
    FIELDS::FieldID nameToId(const std::string& name) const;
    DATATYPES::TypeID nameToType(const std::string& name) const;

    const_iterator begin() const { return m_fields.begin(); }
    const_iterator end() const { return m_fields.end(); }
    std::size_t size() const { return m_fields.size(); }

    // Largest id present (0 when empty).
    FIELDS::FieldID max_id() const { return m_max_id; }
    // Compact numbers the last load gave out: 0 to max_compact() - 1, at
    // most 65536 (every id of the dictionary).
    uint32_t max_compact() const { return m_max_compact; }

private:
    FieldSet m_fields;
    std::vector<const_iterator> m_id_index;
    std::vector<const_iterator> m_compact_index;
    std::map<std::string, const_iterator> m_name_index;
    FIELDS::FieldID m_max_id;
    // Wider than a compact number: a load may give out all 65536.
    uint32_t m_max_compact;
    // Defined in libquorvet alone (MD_ProcessState.cpp): the toolkit's copy
    // of this code refers to them there, so the process has one dictionary
    // and one lock. Atomic so that the lock-free fast path of instance()
    // sees destroy().
    static std::atomic<MD_FieldMap*> m_instance;
    static boost::mutex m_lock;
};

}  // namespace MD
