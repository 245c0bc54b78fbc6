// MD_TypeMap: builds the type table and manages the process's instance
// (pointer and lock defined in MD_ProcessState.cpp). instance() and destroy()
// serialise on m_lock (a leaf); the table itself is read-only after
// construction. Touches no other process-wide state.
#include "MD/MD_TypeMap.h"

#include <boost/thread/mutex.hpp>
#include <memory>

namespace MD {

namespace {

// Names of the type codes, indexed by code; PRICE has no table entry.
const char* const k_type_names[DATATYPES::NUM_TYPES] = {MD_TYPE_CODES(MD_DETAIL_TYPE_NAME)};

}  // namespace

MD_TypeMap::MD_TypeMap() : m_max_id(0) {
    for (DATATYPES::TypeID code = 0; code < DATATYPES::NUM_TYPES; ++code) {
        if (code == DATATYPES::PRICE) continue;
        m_types.emplace(k_type_names[code],
                        DATATYPES::type_rec{code, k_type_names[code], DATATYPES::length[code]});
        if (code > m_max_id) m_max_id = code;
    }
    m_id_index.assign(static_cast<std::size_t>(m_max_id) + 1, m_types.end());
    for (const_iterator it = m_types.begin(); it != m_types.end(); ++it)
        m_id_index[it->second.id] = it;
}

MD_TypeMap* MD_TypeMap::instance() {
    boost::mutex::scoped_lock guard(m_lock);
    if (s_instance == nullptr) s_instance = new MD_TypeMap();
    return s_instance;
}

void MD_TypeMap::destroy() {
    boost::mutex::scoped_lock guard(m_lock);
    delete s_instance;
    s_instance = nullptr;
}

}  // namespace MD
