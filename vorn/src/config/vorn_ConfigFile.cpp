// Configuration parameter sets: the text format's reader and writer, the
// file and "http:" sources, %NAME% expansion, merging and printing with
// secret values masked. Owns no thread and no lock: an object belongs to one
// thread at a time; the "http:" source blocks its caller. Text from files
// and servers comes from outside: the reader only appends what it finds and
// never fails on its content, only on its size (Limits), and nothing here
// may log a secret key's value.
#include "vorn/config/vorn_ConfigFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <new>
#include <streambuf>

#include "vorn/http/vorn_HttpClient3.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/text/vorn_UrlCoding.h"

namespace vorn {

namespace {

const int kUnsupported = 22;
const int kTooLarge = EFBIG;
const int kNoMemory = ENOMEM;
const int kHttpInactivitySec = 10;
// Room for the status line and headers above the body bound of an "http:" source.
const size_t kHttpHeadBytes = 64 * 1024;

// A read-only stream buffer over bytes that someone else keeps.
class MemoryInput : public std::streambuf {
public:
    MemoryInput(const char* data, size_t size) {
        char* begin = const_cast<char*>(data);
        setg(begin, begin, begin + size);
    }
};

enum class LineRead { kLine, kEnd, kTooLong };

// One line without its line feed, as std::getline gives it, but never more
// than `max_bytes` of it: kTooLong then, the rest of the line left unread.
// Adds the bytes taken from the stream to *consumed.
LineRead bounded_getline(std::istream& is, size_t max_bytes, std::string* line, size_t* consumed) {
    line->clear();
    std::streambuf* in = is.rdbuf();
    if (!is.good() || in == nullptr) return LineRead::kEnd;
    for (;;) {
        const int ch = in->sbumpc();
        if (ch == std::char_traits<char>::eof()) {
            is.setstate(std::ios::eofbit);
            return line->empty() ? LineRead::kEnd : LineRead::kLine;
        }
        ++*consumed;
        if (ch == '\n') return LineRead::kLine;
        if (line->size() >= max_bytes) return LineRead::kTooLong;
        line->push_back(static_cast<char>(ch));
    }
}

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

// A double quote or a line feed would end the value early on reading back;
// a carriage return stays part of the line, so it reads back unchanged.
bool writable_value(const std::string& text) {
    return text.find_first_of("\"\n") == std::string::npos;
}

// A name is trimmed of white space when read back: one with a carriage
// return at an end would be lost.
bool writable_name(const std::string& text) {
    return text.find_first_of("\"\r\n") == std::string::npos;
}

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
    ConfigFile parsed;
    if (append) parsed = *this;
    parsed.m_limits = m_limits;
    const int rc = parsed.parse_lines(is, source);
    if (rc != 0) return rc;
    params.swap(parsed.params);
    m_param_names.swap(parsed.m_param_names);
    return 0;
}

int ConfigFile::parse_lines(std::istream& is, const std::string& source) {
    std::vector<std::string>* current = nullptr;
    std::string current_name;
    int line_no = 0;
    size_t source_bytes = 0;
    std::string line;
    for (;;) {
        const LineRead got = bounded_getline(is, m_limits.max_line_bytes, &line, &source_bytes);
        if (got == LineRead::kEnd) break;
        ++line_no;
        if (got == LineRead::kTooLong) {
            VORN_ERROR("ConfigFile:" << source << " line: " << line_no << " longer than "
                                     << m_limits.max_line_bytes << " bytes; nothing read");
            return kTooLarge;
        }
        if (source_bytes > m_limits.max_source_bytes) {
            VORN_ERROR("ConfigFile:" << source << " larger than " << m_limits.max_source_bytes
                                     << " bytes; nothing read");
            return kTooLarge;
        }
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
        client.set_max_response_size(m_limits.max_source_bytes + kHttpHeadBytes);
        // The inactivity limit alone lets a server that trickles its answer
        // hold the caller without end.
        client.set_exchange_deadline(m_limits.http_deadline_sec);
        rc = client.get(url, &response, kHttpInactivitySec);
    }
    if (rc == SYS_ERROR_E2BIG) rc = kTooLarge;
    if (rc == kTooLarge)
        VORN_ERROR("ConfigFile:" << url << " larger than " << m_limits.max_source_bytes
                                 << " bytes; nothing read");
    if (rc != 0) return rc;
    if (response.status() != HTTPSTATUS_OK) return static_cast<int>(response.status());
    // Only a complete 200 answer replaces the set: a failed fetch leaves it
    // as it was, as an unreadable file does.
    MemoryInput body(reinterpret_cast<const char*>(response.content()), response.content_size());
    std::istream in(&body);
    return read_stream(in, url, append);
}

int ConfigFile::read_registry(const std::string& /*path*/, bool /*append*/) { return kUnsupported; }

int ConfigFile::read(const std::string& uri, bool append, bool expand) {
    return read(uri.c_str(), append, expand);
}

template <typename Read>
int ConfigFile::guarded_read(const std::string& source, bool expand, Read read) {
    int rc;
    try {
        rc = read();
    } catch (const std::bad_alloc&) {
        VORN_ERROR("ConfigFile:" << source << " out of memory; nothing read");
        return kNoMemory;
    }
    if (rc == 0 && expand) expand_variables();
    return rc;
}

int ConfigFile::read(const char* uri, bool append, bool expand) {
    return guarded_read(uri, expand, [&]() {
        std::string protocol, path;
        split_url(uri, &protocol, nullptr, nullptr, nullptr, &path, nullptr, nullptr);
        if (protocol.empty() || protocol == "file") return read_file(path, append);
        if (protocol == "reg") return read_registry(path, append);
        if (protocol == "http") return read_http(uri, append);
        VORN_ERROR("Config file does not know how to handle this protcol: " << protocol
                                                                            << " uri:" << uri);
        return kUnsupported;
    });
}

int ConfigFile::read(std::istream& is, bool append, bool expand) {
    return guarded_read("stream", expand, [&]() { return read_stream(is, "stream", append); });
}

int ConfigFile::write(const std::string& file_name, bool append) const {
    for (const std::string& name : m_param_names) {
        if (!writable_name(name)) {
            VORN_ERROR("ConfigFile::write " << file_name << " refused: parameter " << name
                                            << " has a double quote, CR or LF in its name");
            return kUnsupported;
        }
        for (const std::string& value : params.at(name)) {
            if (!writable_value(value)) {
                VORN_ERROR("ConfigFile::write " << file_name << " refused: parameter " << name
                                                << " holds a double quote or LF");
                return kUnsupported;
            }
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
        if (!out) break;
    }
    // A full disk or a file-size limit shows only here: the stream fails
    // on the flush after a line, or on the close.
    if (out) out.close();
    if (!out) {
        const int err = errno_result();
        VORN_ERROR("Unable to write " << file_name << " err:" << err);
        return err;
    }
    return 0;
}

// One expansion run: the names expanded so far, the chain being expanded
// and what the run may still add to the set.
struct ConfigFile::Expansion {
    std::set<std::string> visited;
    std::vector<std::string> in_progress;
    long long budget;
};

std::string ConfigFile::expand_name(const std::string& name, Expansion& run) {
    ParamMap::iterator it = params.find(name);
    if (it == params.end()) {
        if (const char* env = std::getenv(name.c_str())) return env;
        VORN_ERROR("Unknown variable: " << name);
        return std::string();
    }
    if (std::find(run.in_progress.begin(), run.in_progress.end(), name) != run.in_progress.end()) {
        VORN_ERROR("Cycle detected. Visited " << name << " twice in call stack.");
        return std::string();
    }
    std::vector<std::string>& values = it->second;
    if (run.visited.count(name) != 0) return values.empty() ? std::string() : values.front();
    run.visited.insert(name);
    if (run.in_progress.size() >= m_limits.max_expansion_depth) {
        VORN_ERROR("Expansion of " << name << " nested deeper than " << m_limits.max_expansion_depth
                                   << " references; its values are left unexpanded");
        return values.empty() ? std::string() : values.front();
    }
    run.in_progress.push_back(name);
    // What this parameter's rewriting has taken from the budget; given back
    // when its values go back to their text as read.
    long long spent = 0;
    bool over = false;
    std::vector<std::string> rewritten = values;
    for (size_t v = 0; v < rewritten.size() && !over; ++v) {
        std::string& value = rewritten[v];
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
                spent -= 1;
                pos = open + 1;
                continue;
            }
            std::string text = expand_name(value.substr(open + 1, close - open - 1), run);
            const long long growth =
                static_cast<long long>(text.size()) - static_cast<long long>(close - open + 1);
            if (growth > run.budget - spent) {
                over = true;
                break;
            }
            spent += growth;
            value.replace(open, close - open + 1, text);
            pos = open + text.size();
        }
    }
    run.in_progress.pop_back();
    if (over) {
        VORN_ERROR("Expansion of " << name << " passed " << m_limits.max_expansion_bytes
                                   << " bytes; its values are left unexpanded");
    } else {
        run.budget -= spent;
        values.swap(rewritten);
    }
    return values.empty() ? std::string() : values.front();
}

void ConfigFile::expand_variables() {
    Expansion run;
    run.budget = static_cast<long long>(
        std::min<size_t>(m_limits.max_expansion_bytes, static_cast<size_t>(LLONG_MAX)));
    try {
        for (ParamMap::iterator it = params.begin(); it != params.end(); ++it) {
            run.in_progress.clear();
            expand_name(it->first, run);
        }
    } catch (const std::bad_alloc&) {
        // Every parameter holds either its values as read or fully expanded ones.
        VORN_ERROR("Expansion out of memory; the values not yet expanded are left as read");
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
