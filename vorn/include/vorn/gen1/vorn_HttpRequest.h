// vorn_HttpRequest: the first-generation HTTP request: header block, method,
// target path and fragment, protocol text, body text and the decoded query or
// form parameters (names exact and case-sensitive, values in arrival order);
// and serialize_request, which writes it as request text. A plain value
// without locks: one thread at a time. Reports nothing but a warning when
// asked to decode the body of a request that is not a POST.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vorn/gen1/vorn_HttpHeader.h"

namespace vorn {

class HttpRequest : public HttpHeader {
public:
    typedef std::map<std::string, std::vector<std::string> > ParameterCollection;
    typedef std::vector<std::string> ParameterNames;

    class Method {
    public:
        // Codes 5 and 8 carry a prefix in their enumerator names only; their
        // texts are the plain words.
        enum MethodCode : int {
            UNDEFINED = 0,
            GET = 1,
            POST = 2,
            HEAD = 3,
            CONNECT = 4,
            fixmeDELETE = 5,
            OPTIONS = 6,
            PUT = 7,
            fixmeTRACE = 8,
        };

        Method(MethodCode code) : m_code(code) {}
        operator MethodCode() const { return m_code; }
        MethodCode code() const { return m_code; }
        void code(MethodCode code) { m_code = code; }
        // The method word; "UNDEFINED" for 0 and for any code outside the table.
        const std::string& name() const;
        // Sets the code from an exact, case-sensitive method word; any other
        // text leaves the code as it was.
        void name(const std::string& text);

    private:
        MethodCode m_code;
    };

    HttpRequest() : m_method(Method::UNDEFINED) {}

    Method& method() { return m_method; }
    const Method& method() const { return m_method; }
    void method(Method m) { m_method = m; }
    const std::string& protocol() const { return m_protocol; }
    void protocol(const std::string& p) { m_protocol = p; }
    const std::string& content() const { return m_content; }
    void content(const std::string& c) { m_content = c; }
    const std::string& path() const { return m_path; }
    const std::string& fragment() const { return m_fragment; }

    // Takes path (raw), fragment (decoded) and query parameters from a
    // request target; an absolute target also sets the "Host" header.
    void uri(const std::string& text);
    // Decodes the body of a POST as form parameters; warns for other methods.
    void parse_query();

    const ParameterNames& parameter_names() const { return m_parameter_names; }
    bool has_parameter(const std::string& name) const {
        return m_parameters.find(name) != m_parameters.end();
    }
    template <class T>
    void append_parameter(const std::string& name, const T& value) {
        add_parameter(name, text_of(value));
    }
    // Copies every value of `name` through `out`; false when absent.
    template <class OutputIterator>
    bool get_parameters(const std::string& name, OutputIterator out) const {
        ParameterCollection::const_iterator it = m_parameters.find(name);
        if (it == m_parameters.end()) return false;
        for (const std::string& v : it->second) *out++ = v;
        return true;
    }
    void erase_parameter(const std::string& name);

    void clear();

private:
    void add_parameter(const std::string& name, const std::string& value);

    Method m_method;
    std::string m_path;
    std::string m_fragment;
    std::string m_protocol;
    std::string m_content;
    ParameterCollection m_parameters;
    ParameterNames m_parameter_names;
};

// The request as text: request line (parameters as query for GET), headers
// in name order, blank line, body (for a POST without body text the
// parameters). Sets the request's "Content-Length" to the body's length.
std::string serialize_request(HttpRequest& request);

}  // namespace vorn
