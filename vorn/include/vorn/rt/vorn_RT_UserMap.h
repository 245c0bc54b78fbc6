// vorn_RT_UserMap: the user database of a record-protocol server: users with
// salted SHA-256 passwords, their access lists, permission and feature sets,
// loaded from a feature map, a product map and a user map (XML files), and
// reloaded by authenticate when the user file's modification time changes.
//
// Owns: RT_User its strings and bit sets (copies are deep); RT_UserMap its
// product map, feature map and users. Threads: none of its own and no locks;
// authenticate may rebuild every map, so the caller serialises all calls on
// one user map, append_permissions through it included. Must not: refuse
// every user because a reload failed (the maps loaded before stay), or leak
// how much of a password matched through the comparison's time.
#pragma once

#include <cstddef>
#include <string>

#include "vorn/rt/vorn_RtErrno.h"

namespace vorn {

class RT_ProductMap;
class RT_UserImpl;
class RT_UserMap;
class RT_UserMapImpl;

class RT_User {
public:
    // No name, password, serial or access list; permission and feature id 1
    // held, nothing else.
    RT_User();
    RT_User(const char* user_name, const char* passwd, const char* serial);
    RT_User(const RT_User& other);
    RT_User& operator=(const RT_User& other);
    ~RT_User();

    RT_User& set_name(const char* user_name);
    RT_User& set_name(const std::string& user_name) { return set_name(user_name.c_str()); }
    RT_User& set_password(const char* passwd);
    RT_User& set_password(const std::string& passwd) { return set_password(passwd.c_str()); }
    RT_User& set_serial(const char* serial);
    RT_User& set_serial(const std::string& serial) { return set_serial(serial.c_str()); }

    const char* get_name() const;
    const char* get_password() const;
    const char* get_serial() const;
    // The access list; its length through `sz` when not null.
    const char* get_caccess(size_t* sz) const;

    // Whether the permission id is held.
    bool is_permissioned(unsigned int prod_id) const;
    // The id read as decimal from at most `perm_sz` characters (leading blanks
    // and zeros skipped).
    bool is_permissioned(const char* perm_id, unsigned int perm_sz) const;
    bool is_feature_permissioned(unsigned int feature_id) const;

    // Adds an access list split at `delim`, resolved through the user map's
    // product and feature maps; "*****" grants every id the maps know (never
    // feature 70).
    RT_User& append_permissions(const std::string& caccess_list, char delim,
                                const RT_UserMap& user_map);
    // Back to a new user's state.
    void clear();

private:
    friend class RT_UserMap;
    friend class RT_UserMapImpl;
    RT_UserImpl* pimpl;
};

class RT_UserMap {
public:
    RT_UserMap();
    ~RT_UserMap();
    RT_UserMap(const RT_UserMap&) = delete;
    RT_UserMap& operator=(const RT_UserMap&) = delete;

    // Remembers the names and loads the feature file, the product file, then
    // the user file. A file that cannot be opened or read leaves its map as
    // it was. The result is the user file's error if any, else the product
    // file's if any, else the feature file's result (RT_E_NOT_FOUND or
    // RT_NO_ERROR). Memory running out while a file is read gives an ERROR
    // and RT_E_RESOURCE, and that map stays as it was. A "*****" user costs
    // two words per set whatever the largest id.
    rt_errno load(const char* pmap_file, const char* fmap_file, const char* umap_file);
    rt_errno load(const std::string& pmap_file, const std::string& fmap_file,
                  const std::string& umap_file) {
        return load(pmap_file.c_str(), fmap_file.c_str(), umap_file.c_str());
    }

    // Reloads the three files first when the user file's modification time
    // changed (a failed reload keeps the maps and logs one ERROR for that
    // time). Then checks `user`'s password against the stored one:
    // RT_E_NOT_FOUND for an unknown name, RT_E_PROTOCOL for a stored text of
    // 12 characters or fewer, RT_E_ACCESS for a password that does not match
    // (`user` unchanged), RT_NO_ERROR with `user` a copy of the map's entry
    // carrying the password it presented.
    rt_errno authenticate(RT_User& user);

private:
    friend class RT_User;
    RT_UserMapImpl* pimpl;
};

}  // namespace vorn
