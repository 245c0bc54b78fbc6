// vorn_HttpUrl: the target of a request, kept as its parts (scheme, host
// with port, path, query, fragment) and two texts rebuilt after every change:
// the full URL and the relative form that goes on a request line. The URL
// joins its parts as they are and never escapes or unescapes: path and query
// are held escaped, scheme, host and fragment plain. A plain value; one
// thread at a time.
#pragma once

#include <string>

namespace vorn {

class HttpUrl {
public:
    HttpUrl();
    HttpUrl(const char* url);
    HttpUrl(const std::string& url);

    // Splits the text into its parts (user and password are dropped); a path
    // that is empty or does not begin with "/" gets one in front.
    HttpUrl& reset(const char* escaped_url);
    HttpUrl& reset(const std::string& escaped_url) { return reset(escaped_url.c_str()); }
    HttpUrl& path(const char* escaped_path) { return path(std::string(escaped_path)); }
    HttpUrl& path(const std::string& escaped_path);
    // An empty text removes the query.
    HttpUrl& query(const char* escaped_query) { return query(std::string(escaped_query)); }
    HttpUrl& query(const std::string& escaped_query);
    HttpUrl& protocol(const char* unescaped_protocol) {
        return protocol(std::string(unescaped_protocol));
    }
    HttpUrl& protocol(const std::string& unescaped_protocol);
    HttpUrl& host(const char* unescaped_host_port) {
        return host(std::string(unescaped_host_port));
    }
    HttpUrl& host(const std::string& unescaped_host_port);
    HttpUrl& fragment(const char* unescaped_frag) { return fragment(std::string(unescaped_frag)); }
    HttpUrl& fragment(const std::string& unescaped_frag);
    // Path "/", every other part empty.
    void clear();

    const std::string& path() const { return m_path; }
    const std::string& query() const { return m_query; }
    const std::string& protocol() const { return m_protocol; }
    const std::string& host() const { return m_host_port; }
    const std::string& fragment() const { return m_fragment; }
    // Path, "?" and query, "#" and fragment (the empty ones left out).
    const std::string& relative_path() const { return m_relative_path; }
    // The full URL; equal to relative_path() without a host.
    const std::string& to_string() const { return m_url_escaped; }
    // The full URL when there is a host; otherwise, as a request line holds
    // it, the path followed by "?" and the query when there is one.
    std::string absolute_path() const;
    bool absolute() const { return !m_host_port.empty(); }

    // False when any part holds a CR, an LF or a NUL (a percent-decoded host
    // or fragment can): such a URL must not be written on a request line or
    // into a header.
    bool wire_safe() const;

private:
    void rebuild();

    std::string m_url_escaped;
    std::string m_relative_path;
    std::string m_path;
    std::string m_query;
    std::string m_protocol;
    std::string m_host_port;
    std::string m_fragment;
};

}  // namespace vorn
