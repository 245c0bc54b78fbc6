// vorn_HttpUtils: log printers of the HTTP enumerations. Constant texts only;
// any thread.
#include "vorn/http/vorn_HttpUtils.h"

namespace vorn {

std::ostream& operator<<(std::ostream& os, HttpMethod method) {
    switch (method) {
        case HTTPMETHOD_GET:
            return os << "GET";
        case HTTPMETHOD_POST:
            return os << "POST";
        case HTTPMETHOD_HEAD:
            return os << "HEAD";
        case HTTPMETHOD_CONNECT:
            return os << "CONNECT";
        case HTTPMETHOD_DELETE:
            return os << "DELETE";
        case HTTPMETHOD_OPTIONS:
            return os << "OPTIONS";
        case HTTPMETHOD_PUT:
            return os << "PUT";
        case HTTPMETHOD_TRACE:
            return os << "TRACE";
        default:
            return os << "NO METHOD";
    }
}

std::ostream& operator<<(std::ostream& os, HttpVersion version) {
    switch (version) {
        case HTTPVERSION_10:
            return os << "HTTP/1.0";
        case HTTPVERSION_11:
            return os << "HTTP/1.1";
        default:
            return os << "NO VERSION";
    }
}

std::ostream& operator<<(std::ostream& os, HttpContentStatus status) {
    switch (status) {
        case HTTPCONTENTSTATUS_CONTINUE:
            return os << "continue";
        case HTTPCONTENTSTATUS_COMPLETE:
            return os << "complete";
        case HTTPCONTENTSTATUS_ERROR:
            return os << "error";
        default:
            return os << "unknown";
    }
}

std::ostream& operator<<(std::ostream& os, HttpTransferEncoding encoding) {
    switch (encoding) {
        case HTTPTRANSFERENCODING_NO_CONTENT_LENGTH:
            return os << "no-length";
        case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH:
            return os << "length";
        case HTTPTRANSFERENCODING_CHUNK:
            return os << "chunk";
        default:
            return os << "unknown";
    }
}

std::ostream& operator<<(std::ostream& os, HttpConnectionType type) {
    switch (type) {
        case HTTPCONNECTIONTYPE_KEEP_ALIVE:
            return os << "keep-alive";
        case HTTPCONNECTIONTYPE_CLOSE:
            return os << "close";
        default:
            return os << "unknown";
    }
}

}  // namespace vorn
