// vorn_HttpPrincipal: request identity from Basic credentials, from ticket
// fields or from the "x-tarn-" headers of the request's own header block,
// and the system ticket obtained from the token program. One thread at a
// time; changes no header block but its own request's.
#include "vorn/http/vorn_HttpPrincipal.h"

#include "vorn/http/internal/vorn_HttpTokenProgram.h"
#include "vorn/http/vorn_HttpHeader2.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/text/vorn_EnumText.h"

namespace vorn {

namespace {

HttpPrincipal::UserType user_type_of(const std::string& text, HttpPrincipal::UserType otherwise) {
    if (text == "CLIENT") return HttpPrincipal::HTTPUSERTYPE_CLIENT;
    if (text == "SYSTEM") return HttpPrincipal::HTTPUSERTYPE_SYSTEM;
    if (text == "EMPLOYEE") return HttpPrincipal::HTTPUSERTYPE_EMPLOYEE;
    return otherwise;
}

// `name`, followed by "-" and `serial` when the serial is not empty.
std::string joined(const std::string& name, const std::string& serial) {
    return serial.empty() ? name : name + "-" + serial;
}

}  // namespace

HttpPrincipal::HttpPrincipal(HttpHeader2& hdr) : m_hdr(hdr) {}

HttpPrincipal::HttpPrincipal(const HttpPrincipal& other) : HttpPrincipal(other.m_hdr, other) {}

HttpPrincipal::HttpPrincipal(HttpHeader2& hdr, const HttpPrincipal& other)
    : m_impl(other.m_impl ? new Impl(*other.m_impl) : nullptr), m_hdr(hdr) {}

HttpPrincipal& HttpPrincipal::operator=(const HttpPrincipal& other) {
    if (this == &other) return *this;
    if (!other.m_impl) {
        m_impl.reset();
        return *this;
    }
    impl() = *other.m_impl;
    return *this;
}

HttpPrincipal::~HttpPrincipal() {}

HttpPrincipal& HttpPrincipal::basic_auth(const std::string& user) {
    Impl& i = impl();
    // First: `user` may be one of the fields cleared below.
    i.m_user = user;
    i.m_client.clear();
    i.m_serial.clear();
    i.m_real_user.clear();
    i.m_user_type = HTTPUSERTYPE_UNKNOWN;
    i.m_morphed = false;
    i.m_auth_type = HTTPAUTHTYPE_BASIC;
    return *this;
}

HttpPrincipal& HttpPrincipal::tervane_auth(const std::string& client, const std::string& serial,
                                           const std::string& real_user,
                                           const std::string& real_serial,
                                           const std::string& user_state,
                                           const std::string& user_type) {
    Impl& i = impl();
    // Every argument may be one of the fields set here: all are read first.
    std::string new_client(client), new_serial(serial), new_user(joined(client, serial)),
        new_real_user(joined(real_user, real_serial));
    i.m_user_type = user_type_of(user_type, i.m_user_type);
    i.m_morphed = user_state == "MORPHED";
    i.m_auth_type = HTTPAUTHTYPE_TERVANE_TICKET;
    i.m_client.swap(new_client);
    i.m_serial.swap(new_serial);
    i.m_user.swap(new_user);
    i.m_real_user.swap(new_real_user);
    return *this;
}

void HttpPrincipal::ticket_from_header() {
    Impl& i = impl();
    i.m_auth_type = HTTPAUTHTYPE_TERVANE_TICKET;
    // A header read into a field: its value when present, empty otherwise.
    auto read = [this](const char* name) {
        std::string v;
        m_hdr.get_lower(name, &v);
        return v;
    };
    const std::string type = read("x-tarn-usertype");
    i.m_user_type = user_type_of(type, HTTPUSERTYPE_UNKNOWN);
    if (i.m_user_type == HTTPUSERTYPE_SYSTEM) i.m_user = read("x-tarn-system");
    i.m_client = read("x-tarn-username");
    i.m_serial = read("x-tarn-serial");
    i.m_real_user = joined(read("x-tarn-original-username"), read("x-tarn-original-serial"));
    i.m_morphed = read("x-tarn-userstate") == "MORPHED";
    if (!i.m_client.empty()) i.m_user = joined(i.m_client, i.m_serial);
}

int HttpPrincipal::set_system_ticket() { return set_system_ticket(TOKEN_PROGRAM_TIMEOUT_MS); }

int HttpPrincipal::set_system_ticket(unsigned timeout_ms) {
    DynBuffer out(1024);
    const int rc =
        http_detail::run_token_program(http_detail::token_program_path(), timeout_ms, &out);
    if (rc != 0) return rc;

    // Parsed apart so that the program's empty line does not reset the
    // request's own framing; every line parsed (also those before a bad
    // one) joins the request's headers.
    HttpHeader2 scratch;
    size_t consumed = 0;
    const int parsed = scratch.deserialize(out.c_str(), &consumed);
    size_t added = 0;
    for (const HttpHeader2::Header& h : scratch) {
        if (!m_hdr.exists(h.first)) ++added;
        m_hdr.append_helper(h.first, h.second);
    }
    if (parsed >= 0 && consumed == out.size() && added > 0) {
        ticket_from_header();
        return 0;
    }
    // Sizes and header names only: the output carries the ticket.
    std::string names;
    for (const HttpHeader2::Header& h : scratch) names += " " + h.first;
    VORN_ERROR("tarn failed to generate a ticket err: " << (parsed < 0 ? SYS_ERROR_EPROTO : 0)
                                                        << " nconsumed: " << consumed << " size: "
                                                        << out.size() << " header names:" << names);
    return parsed < 0 ? SYS_ERROR_EPROTO : -1;
}

namespace {

constexpr EnumText<HttpPrincipal::UserType> USER_TYPE_TEXTS[] = {
    {HttpPrincipal::HTTPUSERTYPE_CLIENT, "client"},
    {HttpPrincipal::HTTPUSERTYPE_EMPLOYEE, "employee"},
    {HttpPrincipal::HTTPUSERTYPE_SYSTEM, "system"},
};

}  // namespace

std::ostream& operator<<(std::ostream& os, HttpPrincipal::UserType type) {
    return os << EnumTexts<HttpPrincipal::UserType>(USER_TYPE_TEXTS).find(type, "unknown");
}

std::ostream& operator<<(std::ostream& os, const HttpPrincipal& p) {
    return os << "user:" << p.user() << " real_user:" << p.real_user()
              << " morphed:" << (p.morphed() ? 1 : 0) << " user_type:" << p.user_type()
              << " auth_type:" << static_cast<int>(p.auth_type()) << " client:" << p.client()
              << " serial:" << p.serial();
}

std::string censor_tarn_signature(const std::string& sig) { return sig.substr(0, 5) + "..."; }

}  // namespace vorn
