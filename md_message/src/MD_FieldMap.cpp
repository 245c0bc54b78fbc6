// MD_FieldMap: loads the field dictionary from its text or XML file, keeps
// its indexes, and owns the process's dictionary pointer. m_lock (a leaf) is
// held by checked_get_fieldmap, load_file and destroy for their whole run;
// lookups take no lock. Uses the type table for type names; touches nothing
// else process-wide.
#include "MD/MD_FieldMap.h"

#include <tinyxml.h>

#include <boost/thread/mutex.hpp>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "MD/MD_TypeMap.h"
#include "MD/MD_file.h"
#include "MD/private/MD_ProcessState.h"
#include "MD_FieldFile.h"

namespace MD {

using DATATYPES::TypeID;
using FIELDS::CompactID;
using FIELDS::field_rec;
using FIELDS::FieldID;

namespace {

// A new dictionary, or new contents: what was decoded under the old one is
// not to be decoded into again.
void next_generation() {
    process_state::dictionaryGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// Publishes a freshly made dictionary once its load has ended, so that the
// lock-free path of instance() never sees it while it is being filled. The
// dictionary stays in place when the load throws.
template <typename Load>
MD_FieldMap* create_and_load(std::atomic<MD_FieldMap*>& slot, Load load) {
    std::unique_ptr<MD_FieldMap> created(new MD_FieldMap());
    try {
        load(*created);
    } catch (...) {
        slot.store(created.release(), std::memory_order_release);
        next_generation();
        throw;
    }
    MD_FieldMap* ready = created.release();
    slot.store(ready, std::memory_order_release);
    next_generation();
    return ready;
}

// Reads an id: one white-space-delimited token, all decimal digits after
// an optional '+', at most 65535. Extraction of a number would stop at the
// first other character ("5INT" as 5, then "INT"); "-1" would read as 65535.
bool read_id(std::istream& in, FieldID& id) {
    std::string token;
    if (!(in >> token)) return false;
    const char* first = token.data() + (token[0] == '+' ? 1 : 0);
    const char* last = token.data() + token.size();
    FieldID value = 0;
    const std::from_chars_result read = std::from_chars(first, last, value);
    if (read.ec != std::errc() || read.ptr != last) return false;
    id = value;
    return true;
}

// True while a load may give out another compact number (`given` so far);
// past the last one, writes its one standard-error line for `path`.
bool compact_left(uint32_t given, const std::string& path) {
    if (given <= std::numeric_limits<CompactID>::max()) return true;
    std::cerr << "Too many field records in " << path << std::endl;
    return false;
}

}  // namespace

MD_FieldMap::MD_FieldMap() : m_max_id(0), m_max_compact(0) {}

MD_FieldMap* MD_FieldMap::checked_get_fieldmap() {
    boost::mutex::scoped_lock guard(m_lock);
    MD_FieldMap* current = m_instance.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    return create_and_load(m_instance, [](MD_FieldMap& dictionary) { dictionary.load(); });
}

int MD_FieldMap::load_file(const std::string& path) {
    boost::mutex::scoped_lock guard(m_lock);
    if (m_instance.load(std::memory_order_acquire) != nullptr) return -1;
    try {
        create_and_load(m_instance,
                        [&path](MD_FieldMap& dictionary) { dictionary.load_field_def(path); });
    } catch (const std::exception&) {
        return -2;
    }
    return 0;
}

void MD_FieldMap::destroy() {
    boost::mutex::scoped_lock guard(m_lock);
    delete m_instance.exchange(nullptr, std::memory_order_acq_rel);
    next_generation();
}

void MD_FieldMap::reload(const std::string& path) {
    MD_FieldMap* dictionary = checked_get_fieldmap();
    clear_data_structures(dictionary);
    if (path.empty())
        dictionary->load();
    else
        dictionary->load_field_def(path);
}

void MD_FieldMap::reload_xml(const std::string& path) {
    MD_FieldMap* dictionary = checked_get_fieldmap();
    clear_data_structures(dictionary);
    dictionary->load_field_def(path);
}

void MD_FieldMap::reload_text(const std::string& path) {
    MD_FieldMap* dictionary = checked_get_fieldmap();
    clear_data_structures(dictionary);
    dictionary->load_field_map(path);
}

void MD_FieldMap::clear_data_structures(MD_FieldMap* dictionary) {
    next_generation();
    dictionary->m_fields.clear();
    std::vector<const_iterator>().swap(dictionary->m_id_index);
    std::vector<const_iterator>().swap(dictionary->m_compact_index);
    dictionary->m_name_index.clear();
    dictionary->m_max_id = 0;
    dictionary->m_max_compact = 0;
}

void MD_FieldMap::load() {
    // Each name is searched along the whole list before the next is tried.
    std::string path = file_search("field_map.txt", CONFIG_PATH);
    if (!path.empty()) {
        load_field_map(path);
        return;
    }
    path = file_search("message/field_map.txt", CONFIG_PATH);
    if (!path.empty()) {
        load_field_map(path);
        return;
    }
    path = file_search("FieldDefinition.xml", CONFIG_PATH);
    if (!path.empty()) load_field_def(path);
}

void MD_FieldMap::load_field_map(const std::string& path) {
    // Only a regular file is a dictionary: a directory would read as an
    // empty one, a FIFO or a device would block or never end.
    std::string content;
    if (!read_regular_file(path, content)) {
        std::cerr << "Unable to open file: " << path << std::endl;
        throw std::runtime_error("Unable to open file: " + path);
    }
    std::istringstream in(content);
    MD_TypeMap types;
    m_max_compact = 0;

    // Whitespace-separated triples "name id type"; the first triple that
    // cannot be read ends the file.
    std::string name;
    FieldID id;
    std::string type_name;
    while (in >> name && read_id(in, id) && in >> type_name) {
        MD_TypeMap::const_iterator type = types.findByName(type_name);
        if (type == types.end()) {
            std::cerr << "Unrecognized type name for " << name << ": " << type_name << std::endl;
            continue;
        }
        if (!compact_left(m_max_compact, path)) break;
        insert_field(field_rec{id, static_cast<CompactID>(m_max_compact), type->second.id, name});
    }
    load_helper();
}

void MD_FieldMap::load_field_def(const std::string& path) {
    if (path.empty()) return;

    // The parser recurses once per element level: a document nested deeper
    // than a dictionary can need is refused before it is parsed.
    std::string text;
    TiXmlDocument document;
    const TiXmlElement* root = nullptr;
    if (read_regular_file(path, text) && prepare_xml_text(text)) {
        document.Parse(text.c_str());
        if (!document.Error()) root = document.RootElement();
    }
    const TiXmlElement* definition =
        root != nullptr ? root->FirstChildElement("FieldDefinition") : nullptr;
    // A document without the definition section is no dictionary file.
    if (definition == nullptr) {
        std::cerr << "Failed to load field def file: " << path << std::endl;
        throw std::runtime_error("Failed to load field def file: " + path);
    }
    MD_TypeMap* types = MD_TypeMap::instance();
    m_max_compact = 0;

    for (const TiXmlElement* entry = definition->FirstChildElement("Entry"); entry != nullptr;
         entry = entry->NextSiblingElement("Entry")) {
        const TiXmlElement* name_element = entry->FirstChildElement("Name");
        const TiXmlElement* code_element = entry->FirstChildElement("Code");
        const TiXmlElement* type_element = entry->FirstChildElement("Type");
        const char* name = name_element != nullptr ? name_element->GetText() : nullptr;
        const char* code = code_element != nullptr ? code_element->GetText() : nullptr;
        const char* type_name = type_element != nullptr ? type_element->GetText() : nullptr;
        // An incomplete entry is skipped and takes no compact number.
        if (name == nullptr || code == nullptr || type_name == nullptr) continue;

        MD_TypeMap::const_iterator type = types->findByName(type_name);
        if (type == types->end()) {
            std::cerr << "Unrecognized type name for " << name << ": " << type_name
                      << " skipping field record" << std::endl;
            continue;
        }
        // The id is the low 16 bits of the decimal code.
        FieldID id = static_cast<FieldID>(std::strtol(code, nullptr, 10));
        if (!compact_left(m_max_compact, path)) break;
        insert_field(field_rec{id, static_cast<CompactID>(m_max_compact), type->second.id, name});
    }
    load_helper();
}

void MD_FieldMap::insert_field(const field_rec& record) {
    // Every compact number is in use (the loads stop before this).
    if (m_max_compact > std::numeric_limits<CompactID>::max()) return;
    // First wins by id; a dropped duplicate still uses up its compact number.
    m_fields.insert(record);
    ++m_max_compact;
}

void MD_FieldMap::load_helper() {
    m_max_id = m_fields.empty() ? 0 : m_fields.rbegin()->id;

    m_id_index.assign(static_cast<std::size_t>(m_max_id) + 1, m_fields.end());
    m_compact_index.assign(static_cast<std::size_t>(m_max_compact) + 1, m_fields.end());
    m_name_index.clear();
    for (const_iterator it = m_fields.begin(); it != m_fields.end(); ++it) {
        m_id_index[it->id] = it;
        // Records left from an earlier load that was not cleared may carry
        // compact numbers beyond this load's counter.
        if (it->compact < m_compact_index.size()) m_compact_index[it->compact] = it;
        // Ascending id order: a name shared by several ids leads to the largest.
        m_name_index[it->name] = it;
    }
}

MD_FieldMap::const_iterator MD_FieldMap::findByName(const std::string& name) const {
    std::map<std::string, const_iterator>::const_iterator found = m_name_index.find(name);
    return found == m_name_index.end() ? m_fields.end() : found->second;
}

TypeID MD_FieldMap::idToType(FieldID id) const {
    const_iterator found = findById(id);
    if (found == m_fields.end())
        throw std::domain_error("Invalid id passed to MD_FieldMap::idToType()");
    return found->type;
}

const std::string& MD_FieldMap::idToName(FieldID id) const {
    const_iterator found = findById(id);
    if (found == m_fields.end())
        throw std::domain_error("Invalid id passed to MD_FieldMap::idToName()");
    return found->name;
}

FIELDS::FieldID MD_FieldMap::nameToId(const std::string& name) const {
    const_iterator found = findByName(name);
    if (found == m_fields.end())
        throw std::domain_error("Invalid id passed to MD_FieldMap::nameToId()");
    return found->id;
}

TypeID MD_FieldMap::nameToType(const std::string& name) const {
    const_iterator found = findByName(name);
    if (found == m_fields.end())
        throw std::domain_error("Invalid id passed to MD_FieldMap::nameToType()");
    return found->type;
}

}  // namespace MD
