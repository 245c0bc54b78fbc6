// vorn_RT_FieldMap: the field dictionary loaded from XML "Field" elements,
// and the process default map.
//
// Owns: each map's entries; the default pointer (atomic) and the file size
// limit (atomic). Threads: any thread may read the default and look up
// names; loading is the loading thread's. Must not: read more of a file
// than the limit. Replacing or destroying the default frees the old map at
// once: that no other thread still reads it is the application's business.
#include "vorn/rt/vorn_RT_FieldMap.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_SimpleXMLParser.h"

namespace vorn {

// One dictionary entry.
struct FieldInfo {
    int fid;
    std::string fld_name;
    size_t fld_name_len;
    RT_FieldMap::FieldType type;
};

class RT_FieldMapImpl {
public:
    RT_FieldMapImpl() {
        m_name_map.reserve(100);
        m_id_map.reserve(100);
    }

    // Appends every "Field" element that has a name, an id and a type, then
    // rebuilds both indexes in load order, so the entry loaded last wins.
    void load(SimpleXMLParser& parser) {
        SimpleXMLElement e;
        while (parser.get_next_element(e)) {
            if (e.name != "Field") continue;
            const std::string* name = e.find_attribute("name");
            const std::string* id = e.find_attribute("id");
            const std::string* type = e.find_attribute("type");
            if (!name || !id || !type) continue;
            // Any number is kept as the type (the enum's underlying type is int).
            m_fields.push_back(
                FieldInfo{leading_number(id->c_str()), *name, name->size(),
                          static_cast<RT_FieldMap::FieldType>(leading_number(type->c_str()))});
        }
        m_name_map.clear();
        m_id_map.clear();
        for (size_t i = 0; i < m_fields.size(); ++i) {
            m_name_map[m_fields[i].fld_name] = i;
            m_id_map[m_fields[i].fid] = i;
        }
    }

    const FieldInfo* by_id(int fid) const {
        const auto it = m_id_map.find(fid);
        return it == m_id_map.end() ? nullptr : &m_fields[it->second];
    }
    const FieldInfo* by_name(const char* name) const {
        const auto it = m_name_map.find(name);
        return it == m_name_map.end() ? nullptr : &m_fields[it->second];
    }
    const FieldInfo* by_idx(unsigned idx) const {
        return idx < m_fields.size() ? &m_fields[idx] : nullptr;
    }
    unsigned count() const { return static_cast<unsigned>(m_fields.size()); }

    // The decimal number at the start of `s` (blanks and a sign allowed,
    // the rest ignored); 0 when there is none.
    static int leading_number(const char* s) {
        return static_cast<int>(std::strtol(s, nullptr, 10));
    }

private:
    std::unordered_map<std::string, size_t> m_name_map;
    std::unordered_map<int, size_t> m_id_map;
    std::vector<FieldInfo> m_fields;
};

namespace {

std::atomic<const RT_FieldMap*> g_default_field_map{nullptr};
std::atomic<size_t> g_max_field_map_file{RT_FieldMap::DEFAULT_MAX_FILE_SIZE};

// The whole file into `text`: RT_E_NOT_FOUND when it cannot be opened or
// read to its end, RT_E_LIMIT (logged) as soon as it passes `limit` bytes, so
// a huge file or an endless one (a device) costs at most the limit.
rt_errno read_field_map_file(const char* filename, size_t limit, std::string* text) {
    std::ifstream in(filename, std::ios::in | std::ios::binary);
    if (!in) return RT_E_NOT_FOUND;
    char piece[65536];
    for (;;) {
        in.read(piece, sizeof piece);
        const size_t n = static_cast<size_t>(in.gcount());
        if (n > limit - text->size()) {
            VORN_ERROR("RT_FieldMap: " << filename << " is larger than " << limit
                                       << " bytes; not loaded");
            return RT_E_LIMIT;
        }
        text->append(piece, n);
        if (!in) return in.bad() ? RT_E_NOT_FOUND : RT_NO_ERROR;
    }
}

// Creates a map, loads it with `append`, installs it as the default when
// asked and then destroys the default it replaced.
template <class Append>
RT_FieldMap* create_field_map(RT_FieldMap* map, bool mk_default, Append append) {
    if (append(map) != RT_NO_ERROR) {
        RT_FieldMap::destroy(map);
        return nullptr;
    }
    if (mk_default) {
        const RT_FieldMap* previous = g_default_field_map.exchange(map);
        if (previous != map) RT_FieldMap::destroy(const_cast<RT_FieldMap*>(previous));
    }
    return map;
}

}  // namespace

RT_FieldMap::RT_FieldMap() : m_impl(new RT_FieldMapImpl()) {}

RT_FieldMap::~RT_FieldMap() {
    const RT_FieldMap* self = this;
    g_default_field_map.compare_exchange_strong(self, nullptr);
    delete m_impl;
}

RT_FieldMap* RT_FieldMap::create(const char* filename, bool mk_default) {
    return create_field_map(new RT_FieldMap(), mk_default,
                            [filename](RT_FieldMap* m) { return m->append(filename); });
}

RT_FieldMap* RT_FieldMap::create(const char* data, size_t size, bool mk_default) {
    return create_field_map(new RT_FieldMap(), mk_default,
                            [data, size](RT_FieldMap* m) { return m->append(data, size); });
}

void RT_FieldMap::destroy(RT_FieldMap* map) {
    delete map;  // the destructor clears the default when it is this map
}

size_t RT_FieldMap::set_max_file_size(size_t bytes) {
    return g_max_field_map_file.exchange(bytes != 0 ? bytes : DEFAULT_MAX_FILE_SIZE);
}

size_t RT_FieldMap::max_file_size() { return g_max_field_map_file.load(); }

const RT_FieldMap* RT_FieldMap::set_default(const RT_FieldMap* map) {
    return g_default_field_map.exchange(map);
}

const RT_FieldMap* RT_FieldMap::get_default() { return g_default_field_map.load(); }

rt_errno RT_FieldMap::append(const char* filename) {
    if (!filename) return RT_E_NOT_FOUND;
    std::string text;
    const rt_errno rc = read_field_map_file(filename, max_file_size(), &text);
    if (rc != RT_NO_ERROR) return rc;
    SimpleXMLParser parser;
    if (parser.open_string(text) != 0) return RT_E_NOT_FOUND;
    m_impl->load(parser);
    return RT_NO_ERROR;
}

rt_errno RT_FieldMap::append(const char* data, size_t size) {
    SimpleXMLParser parser;
    if ((!data && size != 0) || parser.open_c_str(data ? data : "", size) != 0)
        return RT_E_RESOURCE;
    m_impl->load(parser);
    return RT_NO_ERROR;
}

const char* RT_FieldMap::get_name(int fid, const char* default_if_not_found) const {
    const FieldInfo* f = m_impl->by_id(fid);
    return f ? f->fld_name.c_str() : default_if_not_found;
}

const char* RT_FieldMap::get_name(int fid, size_t& fld_name_len,
                                  const char* default_if_not_found) const {
    const FieldInfo* f = m_impl->by_id(fid);
    if (!f) {
        fld_name_len = std::strlen(default_if_not_found);
        return default_if_not_found;
    }
    fld_name_len = f->fld_name_len;
    return f->fld_name.c_str();
}

int RT_FieldMap::get_id(const char* name) const { return get_id(name, nullptr); }

int RT_FieldMap::get_id(const char* name, FieldType* type) const {
    int fid = 0;
    if (name && std::isdigit(static_cast<unsigned char>(name[0]))) {
        fid = RT_FieldMapImpl::leading_number(name);
        if (type) *type = get_type(fid);
        return fid;
    }
    const FieldInfo* f = name ? m_impl->by_name(name) : nullptr;
    if (type) *type = f ? f->type : RT_NullType;
    return f ? f->fid : 0;
}

RT_FieldMap::FieldType RT_FieldMap::get_type(int fid) const {
    const FieldInfo* f = m_impl->by_id(fid);
    return f ? f->type : RT_NullType;
}

unsigned int RT_FieldMap::count() const { return m_impl->count(); }

const char* RT_FieldMap::get_name_by_idx(unsigned int idx) const {
    const FieldInfo* f = m_impl->by_idx(idx);
    return f ? f->fld_name.c_str() : nullptr;
}

int RT_FieldMap::get_id_by_idx(unsigned int idx) const {
    const FieldInfo* f = m_impl->by_idx(idx);
    return f ? f->fid : 0;
}

RT_FieldMap::FieldType RT_FieldMap::get_type_by_idx(unsigned int idx) const {
    const FieldInfo* f = m_impl->by_idx(idx);
    return f ? f->type : RT_NullType;
}

}  // namespace vorn
