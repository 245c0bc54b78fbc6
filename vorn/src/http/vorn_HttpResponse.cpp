// vorn_HttpResponse: the first-generation response record and its table of
// status names. Constant data and the response itself; one thread at a time.
#include "vorn/gen1/vorn_HttpResponse.h"

#include <array>
#include <utility>

#include "vorn/http/internal/vorn_HttpWire.h"

namespace vorn {

// Supplies a response with its starting values and turns numeric status codes into names.
// Construction and clear() both copy this default status, so a reused response starts where a new
// one does. Name lookups go through a table indexed by code, filled from the list of pairs on the
// first lookup and only read afterwards.
const HttpResponse::Status DEFAULT_STATUS(HttpResponse::Status::OK);

namespace {

typedef HttpResponse::Status S;

// The # operator turns the enumerator's own spelling into the text, so NOT_FOUND gets the name
// "NOT_FOUND" and the two cannot drift apart.
#define VORN_STATUS_NAME(code) std::pair<S::StatusCode, const char*>(S::code, #code)
const std::pair<S::StatusCode, const char*> named_statuses[] = {
    VORN_STATUS_NAME(UNDEFINED),
    VORN_STATUS_NAME(CONTINUE),
    VORN_STATUS_NAME(SWITCHING_PROTOCOLS),
    VORN_STATUS_NAME(OK),
    VORN_STATUS_NAME(CREATED),
    VORN_STATUS_NAME(ACCEPTED),
    VORN_STATUS_NAME(NON_AUTHORITATIVE_INFORMATION),
    VORN_STATUS_NAME(NO_CONTENT),
    VORN_STATUS_NAME(RESET_CONTENT),
    VORN_STATUS_NAME(PARTIAL_CONTENT),
    VORN_STATUS_NAME(MULTIPLE_CHOICES),
    VORN_STATUS_NAME(MOVED_PERMANENTLY),
    VORN_STATUS_NAME(MOVED_TEMPORARILY),
    VORN_STATUS_NAME(SEE_OTHER),
    VORN_STATUS_NAME(NOT_MODIFIED),
    VORN_STATUS_NAME(USE_PROXY),
    VORN_STATUS_NAME(TEMPORARY_REDIRECT),
    VORN_STATUS_NAME(BAD_REQUEST),
    VORN_STATUS_NAME(UNAUTHORIZED),
    VORN_STATUS_NAME(PAYMENT_REQUIRED),
    VORN_STATUS_NAME(FORBIDDEN),
    VORN_STATUS_NAME(NOT_FOUND),
    VORN_STATUS_NAME(METHOD_NOT_ALLOWED),
    VORN_STATUS_NAME(NOT_ACCEPTABLE),
    VORN_STATUS_NAME(PROXY_AUTHENTICATION_REQUIRED),
    VORN_STATUS_NAME(REQUEST_TIMEOUT),
    VORN_STATUS_NAME(CONFLICT),
    VORN_STATUS_NAME(GONE),
    VORN_STATUS_NAME(LENGTH_REQUIRED),
    VORN_STATUS_NAME(PRECONDITION_FAILED),
    VORN_STATUS_NAME(REQUEST_ENTITY_TOO_LARGE),
    VORN_STATUS_NAME(REQUEST_URI_TOO_LONG),
    VORN_STATUS_NAME(UNSUPPORTED_MEDIA_TYPE),
    VORN_STATUS_NAME(REQUESTED_RANGE_NOT_SATISFIABLE),
    VORN_STATUS_NAME(EXPECTATION_FAILED),
    VORN_STATUS_NAME(INTERNAL_SERVER_ERROR),
    VORN_STATUS_NAME(NOT_IMPLEMENTED),
    VORN_STATUS_NAME(BAD_GATEWAY),
    VORN_STATUS_NAME(SERVICE_UNAVAILABLE),
    VORN_STATUS_NAME(GATEWAY_TIMEOUT),
    VORN_STATUS_NAME(HTTP_VERSION_NOT_SUPPORTED),
};
#undef VORN_STATUS_NAME

// One more than the highest code, 505. The fill loop indexes without a bounds check, so listing a
// higher status means raising this first.
const size_t NAME_TABLE_SIZE = 506;

// Indexed by code, 0 to 505; empty where a code has no name.
const std::array<std::string, NAME_TABLE_SIZE>& status_names() {
    // A local static is initialised once, on the first call, even when threads race to it.
    static const std::array<std::string, NAME_TABLE_SIZE> table = [] {
        std::array<std::string, NAME_TABLE_SIZE> t;
        for (const auto& s : named_statuses) t[static_cast<size_t>(s.first)] = s.second;
        return t;
    }();
    return table;
}

const size_t CONTENT_CAPACITY = 512;

}  // namespace

const std::string& HttpResponse::Status::name() const {
    const std::array<std::string, NAME_TABLE_SIZE>& names = status_names();
    static const std::string no_name;
    // Codes outside the table share one empty string. Either way the reference points to static
    // storage and outlives the Status.
    if (m_code < 0 || static_cast<size_t>(m_code) >= NAME_TABLE_SIZE) return no_name;
    return names[static_cast<size_t>(m_code)];
}

HttpResponse::HttpResponse()
    : m_protocol(http_detail::HTTP11_NAME),
      m_status(DEFAULT_STATUS),
      m_reason("Success"),
      m_content(CONTENT_CAPACITY) {}

// Repeats the constructor's values by hand, so change both together. The base call is qualified
// because a plain clear() would call this method again.
void HttpResponse::clear() {
    m_protocol = http_detail::HTTP11_NAME;
    m_status = DEFAULT_STATUS;
    m_reason = "Success";
    m_content.clear();
    HttpHeader::clear();
}

}  // namespace vorn
