// MD_CFieldMap: the C functions over the process's field dictionary
// (MD_FieldMap_*). Owns nothing; any thread may call the queries, while the
// loads and reloads follow the dictionary's own rules (no other user during
// a reload). Never lets an exception of the dictionary reach the caller.
#include <string>

#include "MD/MD_FieldMap.h"
#include "MD_CGuard.h"
#include "quorvet/quorvet.h"

using MD::MD_FieldMap;
using MD::c_api::guarded;

extern "C" {

int MD_FieldMap_load_file(const char* file) {
    if (file == nullptr) return -3;
    // -2 also covers a failure before the load proper (no memory for the path).
    return guarded(-2, [&] { return MD_FieldMap::load_file(file); });
}

void MD_FieldMap_destroy(void) {
    guarded(0, [] {
        MD_FieldMap::destroy();
        return 0;
    });
}

bool MD_FieldMap_reload(const char* file) {
    if (file == nullptr) return false;
    return guarded(false, [&] {
        MD_FieldMap::reload(file);
        return true;
    });
}

bool MD_FieldMap_reload_xml(const char* file) {
    if (file == nullptr) return false;
    return guarded(false, [&] {
        MD_FieldMap::reload_xml(file);
        return true;
    });
}

bool MD_FieldMap_reload_text(const char* file) {
    if (file == nullptr) return false;
    return guarded(false, [&] {
        MD_FieldMap::reload_text(file);
        return true;
    });
}

size_t MD_FieldMap_size(void) {
    // The first use builds the dictionary, which throws when a file found by
    // the search cannot be read.
    return guarded<size_t>(0, [] { return MD_FieldMap::instance()->size(); });
}

bool MD_FieldMap_id_to_type(FieldID id, TypeID* type_out) {
    if (type_out == nullptr) return false;
    return guarded(false, [&] {
        *type_out = MD_FieldMap::instance()->idToType(id);
        return true;
    });
}

bool MD_FieldMap_id_to_name(FieldID id, const char** name_out) {
    if (name_out == nullptr) return false;
    return guarded(false, [&] {
        *name_out = MD_FieldMap::instance()->idToName(id).c_str();
        return true;
    });
}

bool MD_FieldMap_name_to_id(const char* name, FieldID* id_out) {
    if (name == nullptr || id_out == nullptr) return false;
    return guarded(false, [&] {
        *id_out = MD_FieldMap::instance()->nameToId(name);
        return true;
    });
}

bool MD_FieldMap_name_to_type(const char* name, TypeID* type_out) {
    if (name == nullptr || type_out == nullptr) return false;
    return guarded(false, [&] {
        *type_out = MD_FieldMap::instance()->nameToType(name);
        return true;
    });
}

}  // extern "C"
