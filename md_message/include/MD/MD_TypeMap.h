// MD_TypeMap: the table of type names (as dictionary files write them) with
// their codes and fixed sizes. One process-wide table, created on first use
// under a leaf mutex; a table never changes after construction, so any number
// of threads may read it without a lock. Private tables may also be built.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "MD/MD_Types.h"

// The lock is only named here; the sources that take it include its header.
namespace boost {
class mutex;
}  // namespace boost

namespace MD {

class MD_TypeMap {
public:
    typedef std::map<std::string, DATATYPES::type_rec> TypeMap;
    typedef TypeMap::const_iterator const_iterator;

    MD_TypeMap();
    MD_TypeMap(const MD_TypeMap&) = delete;
    MD_TypeMap& operator=(const MD_TypeMap&) = delete;

    // The process's table, created on the first call.
    static MD_TypeMap* instance();
    // Deletes the process's table; the caller makes sure nobody still uses it.
    static void destroy();

    // The entry with that code, or end().
    const_iterator findById(DATATYPES::TypeID code) const {
        if (code > m_max_id) return m_types.end();
        return m_id_index[code];
    }
    // The entry with exactly that (case-sensitive) name, or end().
    const_iterator findByName(const std::string& name) const { return m_types.find(name); }

    const_iterator begin() const { return m_types.begin(); }
    const_iterator end() const { return m_types.end(); }
    std::size_t size() const { return m_types.size(); }

private:
    TypeMap m_types;
    std::vector<const_iterator> m_id_index;
    DATATYPES::TypeID m_max_id;
    // The process's table (null while none exists) and its lock, defined in
    // libquorvet alone (MD_ProcessState.cpp) so that both libraries share them.
    static MD_TypeMap* s_instance;
    static boost::mutex m_lock;
};

}  // namespace MD
