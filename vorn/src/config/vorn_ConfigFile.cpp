// Configuration parameter sets: the text format's reader and writer, the
// file and "http:" sources, %NAME% expansion, merging and printing with
// secret values masked. Owns no thread and no lock: an object belongs to one
// thread at a time; the "http:" source blocks its caller. Text from files
// and servers comes from outside: the reader only appends what it finds and
// never fails on it, and nothing here may log a secret key's value.
#include "vorn/config/vorn_ConfigFile.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "vorn/http/vorn_HttpClient3.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_UrlCoding.h"

namespace vorn {

namespace {

const int kUnsupported = 22;
const int kHttpInactivitySec = 10;

int errno_result() { return errno != 0 ? errno : -1; }

// Appends the quoted texts of `line` from `pos` on to `values`; an opening
// quote without a closing one gives the rest of the line.
void collect_values(const std::string& line, size_t pos, std::vector<std::string>* values,
                    const std::string& source, int line_no) {
    for (;;) {
        size_t open = line.find('"', pos);
        if (open == std::string::npos) return;
        size_t close = line.find('"', open + 1);
        if (close == std::string::npos) {
            VORN_WARN("ConfigFile:" << source << " line: " << line_no
                                    << " multi-line string literals not allowed value: "
                                    << line.substr(open));
            values->push_back(line.substr(open + 1));
            return;
        }
        values->push_back(line.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
}

bool writable(const std::string& text) { return text.find_first_of("\"\r\n") == std::string::npos; }

}  // namespace

ConfigFile::ConfigFile() : m_secret_keys{"USERS"} {}

std::string ConfigFile::trim_ws(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

std::vector<std::string>& ConfigFile::entry(const std::string& name) {
    ParamMap::iterator it = params.find(name);
    if (it != params.end()) return it->second;
    m_param_names.push_back(name);
    return params[name];
}

void ConfigFile::clear() {
    params.clear();
    m_param_names.clear();
}

int ConfigFile::read_stream(std::istream& is, const std::string& source, bool append) {
    if (!append) clear();
    std::vector<std::string>* current = nullptr;
    std::string current_name;
    int line_no = 0;
    std::string line;
    while (std::getline(is, line)) {
        ++line_no;
        if (line.empty()) continue;
        size_t split = std::string::npos;
        bool quoted = false;
        for (size_t i = 0; i < line.size(); ++i) {
            char ch = line[i];
            if (ch == '"') {
                quoted = !quoted;
            } else if (quoted) {
                continue;
            } else if (ch == '=') {
                if (split == std::string::npos)
                    split = i;
                else
                    VORN_WARN("ConfigFile:" << source << " line: " << line_no
                                            << " Only one '=' permitted per line");
            } else if (ch == '/' && i + 1 < line.size() && line[i + 1] == '/') {
                line.erase(i);
                break;
            }
        }
        if (line.empty() || line[0] == '#') continue;
        if (split != std::string::npos) {
            if (current != nullptr && current->empty()) {
                VORN_WARN("ConfigFile:" << source << " line: " << line_no
                                        << " Empty parameter name:" << current_name);
                current->push_back(std::string());
            }
            current_name = trim_ws(line.substr(0, split));
            if (exists(current_name)) {
                VORN_WARN("ConfigFile:" << source << " line: " << line_no
                                        << " Duplicate paramater name " << current_name);
                params[current_name].clear();
            }
            current = &entry(current_name);
            collect_values(line, split + 1, current, source, line_no);
        } else if (current == nullptr) {
            VORN_WARN("ConfigFile:" << source << "line: " << line_no << " expected an '='");
        } else {
            collect_values(line, 0, current, source, line_no);
        }
    }
    if (current != nullptr && current->empty()) {
        VORN_WARN("ConfigFile:" << source << " line: " << line_no
                                << " Empty parameter name:" << current_name);
        current->push_back(std::string());
    }
    return 0;
}

int ConfigFile::read_file(const std::string& file_name, bool append) {
    errno = 0;
    std::ifstream in(file_name.c_str());
    if (!in.is_open()) return errno_result();
    return read_stream(in, file_name, append);
}

int ConfigFile::read_http(const std::string& url, bool append) {
    HttpClient3::Response response;
    response.status(HTTPSTATUS_OK).reason("OK");
    int rc;
    {
        HttpClient3 client;
        rc = client.get(url, &response, kHttpInactivitySec);
    }
    if (rc != 0) return rc;
    if (response.status() != HTTPSTATUS_OK) return static_cast<int>(response.status());
    // Only a complete 200 answer replaces the set: a failed fetch leaves it
    // as it was, as an unreadable file does.
    std::istringstream body(
        std::string(reinterpret_cast<const char*>(response.content()), response.content_size()));
    return read_stream(body, url, append);
}

int ConfigFile::read_registry(const std::string& /*path*/, bool /*append*/) { return kUnsupported; }

int ConfigFile::read(const std::string& uri, bool append, bool expand) {
    return read(uri.c_str(), append, expand);
}

int ConfigFile::read(const char* uri, bool append, bool expand) {
    std::string protocol, path;
    split_url(uri, &protocol, nullptr, nullptr, nullptr, &path, nullptr, nullptr);
    int rc;
    if (protocol.empty() || protocol == "file") {
        rc = read_file(path, append);
    } else if (protocol == "reg") {
        rc = read_registry(path, append);
    } else if (protocol == "http") {
        rc = read_http(uri, append);
    } else {
        VORN_ERROR("Config file does not know how to handle this protcol: " << protocol
                                                                            << " uri:" << uri);
        rc = kUnsupported;
    }
    if (rc == 0 && expand) expand_variables();
    return rc;
}

int ConfigFile::read(std::istream& is, bool append, bool expand) {
    int rc = read_stream(is, "stream", append);
    if (rc == 0 && expand) expand_variables();
    return rc;
}

int ConfigFile::write(const std::string& file_name, bool append) const {
    for (const std::string& name : m_param_names) {
        bool ok = writable(name);
        for (const std::string& value : params.at(name)) ok = ok && writable(value);
        if (!ok) {
            VORN_ERROR("ConfigFile::write " << file_name << " refused: parameter " << name
                                            << " holds a double quote, CR or LF");
            return kUnsupported;
        }
    }
    errno = 0;
    std::ofstream out(file_name.c_str(),
                      append ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        int err = errno;
        VORN_ERROR("Unable to open " << file_name << " err:" << err);
        return err != 0 ? err : -1;
    }
    for (const std::string& name : m_param_names) {
        out << name << " = ";
        const std::vector<std::string>& values = params.at(name);
        for (size_t i = 0; i < values.size(); ++i) out << (i ? ", \"" : "\"") << values[i] << '"';
        out << '\n' << std::flush;
    }
    return 0;
}

std::string ConfigFile::expand_name(const std::string& name, std::set<std::string>& visited,
                                    std::set<std::string>& in_progress) {
    ParamMap::iterator it = params.find(name);
    if (it == params.end()) {
        if (const char* env = std::getenv(name.c_str())) return env;
        VORN_ERROR("Unknown variable: " << name);
        return std::string();
    }
    if (in_progress.count(name) != 0) {
        VORN_ERROR("Cycle detected. Visited " << name << " twice in call stack.");
        return std::string();
    }
    if (visited.count(name) != 0) return it->second.empty() ? std::string() : it->second.front();
    visited.insert(name);
    in_progress.insert(name);
    for (size_t v = 0; v < it->second.size(); ++v) {
        std::string value = it->second[v];
        size_t pos = 0;
        for (;;) {
            size_t open = value.find('%', pos);
            if (open == std::string::npos) break;
            size_t close = value.find('%', open + 1);
            if (close == std::string::npos) {
                VORN_ERROR("Unterminated variable in " << name);
                break;
            }
            if (close == open + 1) {
                value.erase(open, 1);
                pos = open + 1;
                continue;
            }
            std::string text =
                expand_name(value.substr(open + 1, close - open - 1), visited, in_progress);
            value.replace(open, close - open + 1, text);
            pos = open + text.size();
        }
        it->second[v] = value;
    }
    in_progress.erase(name);
    return it->second.empty() ? std::string() : it->second.front();
}

void ConfigFile::expand_variables() {
    std::set<std::string> visited;
    for (ParamMap::iterator it = params.begin(); it != params.end(); ++it) {
        std::set<std::string> in_progress;
        expand_name(it->first, visited, in_progress);
    }
}

ConfigFile& ConfigFile::append(const ConfigFile& other, bool expand) {
    if (&other == this) {
        // Merging a set into itself changes nothing but may expand.
        if (expand) expand_variables();
        return *this;
    }
    for (const std::string& name : other.m_param_names) {
        if (exists(name)) VORN_WARN("Duplicate paramater name " << name);
        set_all(name, other.params.at(name));
    }
    m_secret_keys.insert(other.m_secret_keys.begin(), other.m_secret_keys.end());
    if (expand) expand_variables();
    return *this;
}

ConfigFile& ConfigFile::add_secret_key(const std::string& name) {
    m_secret_keys.insert(name);
    return *this;
}

std::string ConfigFile::mask_value(const std::string& value) {
    // Only a well-formed pair shows its key: in any other value the
    // password may sit where the key is looked for.
    std::string key, second;
    if (!parse_exact_pair(value, &key, &second)) return "***";
    return "(" + key + "|***)";
}

std::string ConfigFile::printable_value(const std::string& name, const std::string& value) const {
    return is_secret_key(name) ? mask_value(value) : value;
}

std::ostream& operator<<(std::ostream& os, const ConfigFile& config) {
    os << "ConfigFile:" << std::endl;
    for (const std::string& name : config.m_param_names) {
        std::vector<std::string> shown;
        for (const std::string& value : config.params.at(name))
            shown.push_back(config.printable_value(name, value));
        os << "  " << name << " = " << join(shown, ',') << std::endl;
    }
    return os;
}

}  // namespace vorn
