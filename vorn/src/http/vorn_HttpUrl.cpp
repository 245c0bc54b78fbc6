// vorn_HttpUrl: URL parts and their two joined texts. Touches nothing but
// its own texts; one thread at a time.
#include "vorn/http/vorn_HttpUrl.h"

#include "vorn/http/internal/vorn_HttpWire.h"
#include "vorn/text/vorn_UrlCoding.h"

namespace vorn {

namespace {

// An empty path becomes "/", "a/b" becomes "/a/b", and a path that already starts with '/' stays
// as it is. It has to run before rebuild(), which joins the host and the path with nothing between
// them.
void ensure_leading_slash(std::string& path) {
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
}

}  // namespace

HttpUrl::HttpUrl() { clear(); }

HttpUrl::HttpUrl(const char* url) { reset(url); }

HttpUrl::HttpUrl(const std::string& url) { reset(url.c_str()); }

HttpUrl& HttpUrl::reset(const char* escaped_url) {
    split_url(escaped_url, &m_protocol, &m_host_port, nullptr, nullptr, &m_path, &m_query,
              &m_fragment);
    ensure_leading_slash(m_path);
    rebuild();
    return *this;
}

HttpUrl& HttpUrl::path(const std::string& escaped_path) {
    m_path = escaped_path;
    ensure_leading_slash(m_path);
    rebuild();
    return *this;
}

// The query is kept without its '?', which rebuild() adds; an empty one drops the '?' as well.
HttpUrl& HttpUrl::query(const std::string& escaped_query) {
    m_query = escaped_query;
    rebuild();
    return *this;
}

HttpUrl& HttpUrl::protocol(const std::string& unescaped_protocol) {
    m_protocol = unescaped_protocol;
    rebuild();
    return *this;
}

HttpUrl& HttpUrl::host(const std::string& unescaped_host_port) {
    m_host_port = unescaped_host_port;
    rebuild();
    return *this;
}

HttpUrl& HttpUrl::fragment(const std::string& unescaped_frag) {
    m_fragment = unescaped_frag;
    rebuild();
    return *this;
}

// The path goes back to "/" rather than to empty, so the rule that it starts with '/' also holds
// for a cleared URL.
void HttpUrl::clear() {
    m_path = "/";
    m_query.clear();
    m_protocol.clear();
    m_host_port.clear();
    m_fragment.clear();
    rebuild();
}

void HttpUrl::rebuild() {
    m_relative_path.clear();
    m_url_escaped.clear();
    const size_t rel = m_path.size() + m_query.size() + m_fragment.size() + 16;
    m_relative_path.reserve(rel);
    m_url_escaped.reserve(rel + m_host_port.size() + m_protocol.size());
    if (absolute()) {
        if (m_protocol.empty()) {
            m_url_escaped = "http://";
        } else {
            m_url_escaped = m_protocol;
            m_url_escaped += "://";
        }
        m_url_escaped += m_host_port;
    }
    m_relative_path = m_path;
    if (!m_query.empty()) {
        m_relative_path += '?';
        m_relative_path += m_query;
    }
    if (!m_fragment.empty()) {
        m_relative_path += '#';
        m_relative_path += m_fragment;
    }
    m_url_escaped += m_relative_path;
}

std::string HttpUrl::absolute_path() const {
    if (absolute()) return m_url_escaped;
    // Joined here instead of taken from m_relative_path, because that text also carries the
    // fragment.
    if (m_query.empty()) return m_path;
    return m_path + '?' + m_query;
}

bool HttpUrl::wire_safe() const {
    // Checking the parts is enough for the joined texts too: rebuild() adds only fixed separators,
    // none of them a CR, LF or NUL.
    for (const std::string* part : {&m_path, &m_query, &m_protocol, &m_host_port, &m_fragment})
        if (http_detail::has_line_break(*part)) return false;
    return true;
}

}  // namespace vorn
