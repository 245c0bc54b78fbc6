// vorn_HttpUtils: log printers of the HTTP enumerations, each from one
// constant table of texts. Constant texts only; any thread.
#include "vorn/http/vorn_HttpUtils.h"

#include "vorn/text/vorn_EnumText.h"

namespace vorn {

namespace {

// HTTPMETHOD_UNDEFINED, which method_from_name() returns for a name it doesn't know, has no row
// here, so its text comes from the printer's fallback. A method added to the enumeration needs a
// row to be told apart in the log.
constexpr EnumText<HttpMethod> METHOD_TEXTS[] = {
    {HTTPMETHOD_GET, "GET"},         {HTTPMETHOD_POST, "POST"},     {HTTPMETHOD_HEAD, "HEAD"},
    {HTTPMETHOD_CONNECT, "CONNECT"}, {HTTPMETHOD_DELETE, "DELETE"}, {HTTPMETHOD_OPTIONS, "OPTIONS"},
    {HTTPMETHOD_PUT, "PUT"},         {HTTPMETHOD_TRACE, "TRACE"},
};

constexpr EnumText<HttpVersion> VERSION_TEXTS[] = {
    {HTTPVERSION_10, "HTTP/1.0"},
    {HTTPVERSION_11, "HTTP/1.1"},
};

// "error" is a state of its own; the printer's "unknown" stands for a value with no row.
constexpr EnumText<HttpContentStatus> CONTENT_STATUS_TEXTS[] = {
    {HTTPCONTENTSTATUS_CONTINUE, "continue"},
    {HTTPCONTENTSTATUS_COMPLETE, "complete"},
    {HTTPCONTENTSTATUS_ERROR, "error"},
};

// Labels for the log, not header values: the coding that HTTP itself spells "chunked" is printed
// as "chunk".
constexpr EnumText<HttpTransferEncoding> TRANSFER_ENCODING_TEXTS[] = {
    {HTTPTRANSFERENCODING_NO_CONTENT_LENGTH, "no-length"},
    {HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, "length"},
    {HTTPTRANSFERENCODING_CHUNK, "chunk"},
};

constexpr EnumText<HttpConnectionType> CONNECTION_TYPE_TEXTS[] = {
    {HTTPCONNECTIONTYPE_KEEP_ALIVE, "keep-alive"},
    {HTTPCONNECTIONTYPE_CLOSE, "close"},
};

}  // namespace

// The second argument of find() is the text for a value without a row, so a value out of range
// still prints something readable.
std::ostream& operator<<(std::ostream& os, HttpMethod method) {
    return os << EnumTexts<HttpMethod>(METHOD_TEXTS).find(method, "NO METHOD");
}

std::ostream& operator<<(std::ostream& os, HttpVersion version) {
    return os << EnumTexts<HttpVersion>(VERSION_TEXTS).find(version, "NO VERSION");
}

std::ostream& operator<<(std::ostream& os, HttpContentStatus status) {
    return os << EnumTexts<HttpContentStatus>(CONTENT_STATUS_TEXTS).find(status, "unknown");
}

std::ostream& operator<<(std::ostream& os, HttpTransferEncoding encoding) {
    return os << EnumTexts<HttpTransferEncoding>(TRANSFER_ENCODING_TEXTS).find(encoding, "unknown");
}

// Returns the stream like the other printers, so that it can stand inside a longer log line.
std::ostream& operator<<(std::ostream& os, HttpConnectionType type) {
    return os << EnumTexts<HttpConnectionType>(CONNECTION_TYPE_TEXTS).find(type, "unknown");
}

}  // namespace vorn
