// ResultMap: the key/value results a command collects and its event carries.
// Keys are stored in upper case, so keys that differ only in letter case name
// one entry. One thread at a time; no lock.
#pragma once

#include <map>
#include <string>

namespace Tervane {
namespace Quillora {

class ResultMap {
public:
    typedef std::map<std::string, std::string> Map;

    // The value under the key, inserted empty when absent.
    std::string& operator[](const std::string& key) { return m_map[format_key(key)]; }
    Map::const_iterator find(const std::string& key) const { return m_map.find(format_key(key)); }
    Map::iterator find(const std::string& key) { return m_map.find(format_key(key)); }
    Map::const_iterator begin() const { return m_map.begin(); }
    Map::const_iterator end() const { return m_map.end(); }
    Map::iterator begin() { return m_map.begin(); }
    Map::iterator end() { return m_map.end(); }

    // Upper-cases each byte with the global locale current at the call.
    static std::string format_key(const std::string& key);

private:
    Map m_map;
};

}  // namespace Quillora
}  // namespace Tervane
