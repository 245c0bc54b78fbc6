// vorn_RT_ProductMap: the product entitlement table loaded from XML
// "Product" and "AccessRecord" elements.
//
// Owns: the product and access-record tables of each map. Threads: the
// owner's; a load builds new tables aside and swaps them in, lookups only
// read. Must not: change the tables when a file cannot be opened or read.
#include "vorn/rt/vorn_RT_ProductMap.h"

#include <algorithm>
#include <string>
#include <vector>

#include "vorn/rt/internal/vorn_RT_MapFile.h"
#include "vorn/text/vorn_HashMap.h"

namespace vorn {

class RT_ProductMapImpl {
public:
    // (product id, data kind) as one key: the id above the kind's byte.
    static uint64_t product_key(unsigned int prod_code, char type) {
        return (static_cast<uint64_t>(prod_code) << 8) | static_cast<unsigned char>(type);
    }

    // One element of the file; both tables hold one entry per id read, so
    // their size follows the file, whatever the ids' values.
    void add_element(const SimpleXMLElement& e) {
        if (e.name == "Product") {
            const std::string* id = e.find_attribute("id");
            const std::string* rt = e.find_attribute("rt");
            const std::string* dly = e.find_attribute("dly");
            const std::string* eod = e.find_attribute("eod");
            if (!e.find_attribute("name") || !id || !rt || !dly || !eod) return;
            const uint32_t prod = rt_map_number(*id);
            set_perm(prod, RT_ProductMap::REAL_TIME, rt_map_number(*rt));
            set_perm(prod, RT_ProductMap::DELAYED, rt_map_number(*dly));
            set_perm(prod, RT_ProductMap::EOD, rt_map_number(*eod));
        } else if (e.name == "AccessRecord") {
            const std::string* perm_id = e.find_attribute("perm_id");
            const std::string* caccess = e.find_attribute("caccess");
            if (!perm_id || !caccess) return;
            const uint32_t perm = rt_map_number(*perm_id);
            caccess_map[*caccess].push_back(perm);
            max_perm_id = std::max(max_perm_id, perm);
        }
    }

    HashMap<std::string, std::vector<unsigned int>> caccess_map;
    HashMap<uint64_t, unsigned int> product_map;
    unsigned int max_perm_id = 0;

private:
    void set_perm(uint32_t prod, char type, uint32_t perm) {
        product_map[product_key(prod, type)] = perm;
        max_perm_id = std::max(max_perm_id, perm);
    }
};

RT_ProductMap::RT_ProductMap() : pimpl(new RT_ProductMapImpl()) {}

RT_ProductMap::~RT_ProductMap() { delete pimpl; }

rt_errno RT_ProductMap::load(const char* filename) {
    RT_ProductMapImpl fresh;
    const rt_errno rc =
        rt_map_read_file(filename, [&fresh](const SimpleXMLElement& e) { fresh.add_element(e); });
    if (rc == RT_NO_ERROR) std::swap(*pimpl, fresh);
    return rc;
}

unsigned int RT_ProductMap::get_perm_id(unsigned int prod_code, char type) const {
    const auto it = pimpl->product_map.find(RT_ProductMapImpl::product_key(prod_code, type));
    return it == pimpl->product_map.end() ? 0 : it->second;
}

const unsigned int* RT_ProductMap::get_perm_ids(const char* caccess,
                                                unsigned int* num_perm_ids) const {
    const auto it = caccess ? pimpl->caccess_map.find(caccess) : pimpl->caccess_map.end();
    if (it == pimpl->caccess_map.end()) {
        if (num_perm_ids) *num_perm_ids = 0;
        return nullptr;
    }
    if (num_perm_ids) *num_perm_ids = static_cast<unsigned int>(it->second.size());
    return it->second.data();
}

unsigned int RT_ProductMap::get_max_perm_id() const { return pimpl->max_perm_id; }

}  // namespace vorn
