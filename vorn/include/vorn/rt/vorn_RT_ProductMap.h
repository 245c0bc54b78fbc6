// vorn_RT_ProductMap: the record protocol's product entitlements, loaded from
// XML: which permission id guards each product in each data kind, and which
// permission ids an access record grants.
//
// Owns: its tables (RT_ProductMapImpl). Threads: none of its own; a map is
// loaded by one thread and lookups only read, so the owner serialises a load
// against everything else. Must not: hand out an id array past the next load.
#pragma once

#include <string>

#include "vorn/rt/vorn_RtErrno.h"

namespace vorn {

class RT_ProductMapImpl;

class RT_ProductMap {
public:
    // Data kinds of get_perm_id.
    static constexpr char REAL_TIME = 'r';
    static constexpr char DELAYED = 'd';
    static constexpr char EOD = 'y';

    RT_ProductMap();
    ~RT_ProductMap();
    RT_ProductMap(const RT_ProductMap&) = delete;
    RT_ProductMap& operator=(const RT_ProductMap&) = delete;

    // Replaces the content with the "Product" and "AccessRecord" elements of
    // the file. RT_E_NOT_FOUND when the file cannot be opened or read to its
    // end: the map then keeps what it held. Else RT_NO_ERROR.
    rt_errno load(const char* filename);
    rt_errno load(const std::string& filename) { return load(filename.c_str()); }

    // The permission id of the product in the data kind, 0 when none.
    unsigned int get_perm_id(unsigned int prod_code, char type) const;
    // The ids the access record grants, in file order with repeats, and their
    // count; null and 0 for an unknown access record. Valid until the next
    // successful load or the map's destruction.
    const unsigned int* get_perm_ids(const char* caccess, unsigned int* num_perm_ids) const;
    // The highest permission id loaded; 0 for an empty map.
    unsigned int get_max_perm_id() const;

private:
    RT_ProductMapImpl* pimpl;
};

}  // namespace vorn
