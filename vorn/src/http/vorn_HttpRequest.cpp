// vorn_HttpRequest: the first-generation request's method words, target and
// query decoding, and its writer. Touches only the request and the caller's
// texts; logs a debug line per decoded pair (category APP) and a warning for a
// body decode of a request that is not a POST. One thread at a time.
#include "vorn/gen1/vorn_HttpRequest.h"

#include <algorithm>
#include <cstring>

#include "vorn/http/internal/vorn_HttpWire.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_UrlCoding.h"

namespace vorn {

namespace {

using http_detail::FIELD_SEPARATOR;

// Indexed by MethodCode.
const std::string method_strings[] = {
    "UNDEFINED",
    http_detail::GET_NAME,
    http_detail::POST_NAME,
    http_detail::HEAD_NAME,
    http_detail::CONNECT_NAME,
    http_detail::DELETE_NAME,
    http_detail::OPTIONS_NAME,
    http_detail::PUT_NAME,
    http_detail::TRACE_NAME,
};
const size_t METHOD_COUNT = sizeof(method_strings) / sizeof(method_strings[0]);

// Decodes a query text into the request's parameters, after those it has.
// The raw pairs reach the log only as debug records, which hold whatever the
// query carries.
void parse_query(HttpRequest& request, const std::string& text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const char *name_begin, *name_end, *value_begin, *value_end;
    // Each call returns where the next scan starts, and null ends the loop. Pairs are split on the
    // raw text and decoded afterwards, so an encoded '&' or '=' cannot break a pair apart.
    while ((p = parse_query_variable(p, end, &name_begin, &name_end, &value_begin, &value_end))) {
        std::string name(name_begin, name_end);
        std::string value(value_begin, value_end);
        VORN_DEB(DEB_APP, name << FIELD_SEPARATOR << value);
        unescape_url(name);
        unescape_url(value);
        request.append_parameter(name, value);
    }
}

// Takes text by value so that escape_url has its own copy to work on.
void append_url_escaped(std::string& out, std::string text) { out += escape_url(text); }

}  // namespace

const std::string& HttpRequest::Method::name() const {
    const size_t i = static_cast<size_t>(m_code);
    // A negative code turns into a huge index in the cast, so the one comparison sends codes out
    // of range on either side to the UNDEFINED text.
    return i < METHOD_COUNT ? method_strings[i] : method_strings[UNDEFINED];
}

// A word that matches nothing, such as "get" in lower case, leaves the earlier code in place.
// "HEAD" has length 4, so it is compared with POST and then HEAD.
void HttpRequest::Method::name(const std::string& text) {
    // The length picks the candidates; the match is exact.
    static const MethodCode by_length[8][2] = {
        {UNDEFINED, UNDEFINED},
        {UNDEFINED, UNDEFINED},
        {UNDEFINED, UNDEFINED},
        {GET, PUT},
        {POST, HEAD},
        {fixmeTRACE, UNDEFINED},
        {fixmeDELETE, UNDEFINED},
        {CONNECT, OPTIONS},
    };
    // Keeps the index within the table, whose rows cover lengths 0 to 7.
    if (text.size() >= 8) return;
    for (MethodCode c : by_length[text.size()]) {
        if (c != UNDEFINED && text == method_strings[c]) {
            m_code = c;
            return;
        }
    }
}

// Replaces the path and fragment, but adds the query's parameters to those already held. The Host
// header changes only when the target names a host.
void HttpRequest::uri(const std::string& text) {
    std::string host_port, query;
    split_url(text.c_str(), nullptr, &host_port, nullptr, nullptr, &m_path, &query, &m_fragment);
    if (!host_port.empty()) set_header("Host", host_port);
    // The qualification is needed: inside the class, the plain name finds the member
    // parse_query(), which takes no arguments and hides the free function.
    vorn::parse_query(*this, query);
}

// Decodes a POST body as query text. The body itself stays in m_content, and the new parameters
// follow those already there.
void HttpRequest::parse_query() {
    if (m_method == Method::POST) {
        vorn::parse_query(*this, m_content);
        return;
    }
    VORN_WARN("Cannot parse query for method " << m_method.name());
}

// Keeps two structures in step: the map holds the values, and m_parameter_names lists a name once,
// when it is first added. A repeated name only gains another value.
void HttpRequest::add_parameter(const std::string& name, const std::string& value) {
    ParameterCollection::iterator it = m_parameters.find(name);
    if (it != m_parameters.end()) {
        it->second.push_back(value);
        return;
    }
    m_parameter_names.push_back(name);
    m_parameters[name].push_back(value);
}

void HttpRequest::erase_parameter(const std::string& name) {
    // The name list is searched only when the map really held the name.
    if (m_parameters.erase(name) == 0) return;
    m_parameter_names.erase(std::remove(m_parameter_names.begin(), m_parameter_names.end(), name),
                            m_parameter_names.end());
}

void HttpRequest::clear() {
    m_method.code(Method::UNDEFINED);
    m_path.clear();
    m_fragment.clear();
    m_protocol.clear();
    m_content.clear();
    m_parameters.clear();
    m_parameter_names.clear();
    // The qualified call runs the base class's clear(); a plain clear() here would call this
    // method again without end.
    HttpHeader::clear();
}

// Changes the request as well as reading it, because Content-Length is stored in its headers.
// Parameters are written in the order of parameter_names(), with the name repeated for each value.
std::string serialize_request(HttpRequest& request) {
    std::string query;
    for (const std::string& name : request.parameter_names()) {
        std::vector<std::string> values;
        request.get_parameters(name, std::back_inserter(values));
        for (const std::string& value : values) {
            append_url_escaped(query, name);
            query += '=';
            append_url_escaped(query, value);
            query += '&';
        }
    }
    // Each pair ends with '&', so the last one is dropped: "q=a&q=b&" becomes "q=a&q=b". The test
    // matters because pop_back() on an empty string is undefined.
    if (!query.empty()) query.pop_back();

    const HttpRequest::Method::MethodCode method = request.method().code();
    std::string text = request.method().name();
    text += ' ';
    text += request.path();
    // Only a GET carries its parameters in the target, ahead of any fragment.
    if (method == HttpRequest::Method::GET && !query.empty()) {
        text += '?';
        text += query;
    }
    if (!request.fragment().empty()) {
        text += '#';
        text += request.fragment();
    }
    text += ' ';
    text += request.protocol();
    text += http_detail::LINE_DELIM;

    // A POST without content sends its parameters as the body; content that is set takes
    // precedence over them. Other methods send their content as it is.
    const std::string& body = method == HttpRequest::Method::POST && request.content().empty()
                                  ? query
                                  : request.content();
    // Must come before the header loop, which then writes it with the rest. It counts the bytes
    // after escaping: a POST body of "q=a&q=b" gives 7.
    request.set_header("Content-Length", static_cast<unsigned long>(body.size()));
    for (HttpHeader::const_iterator it = request.begin(); it != request.end(); ++it) {
        text += it->first;
        text += FIELD_SEPARATOR;
        text += it->second;
        text += http_detail::LINE_DELIM;
    }
    // The empty line ends the headers and is written even when the body is empty.
    text += http_detail::LINE_DELIM;
    text += body;
    return text;
}

}  // namespace vorn
