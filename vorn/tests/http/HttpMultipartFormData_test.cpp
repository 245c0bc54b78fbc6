// Multipart form bodies: fields copied or referenced, replaced in place,
// the encoded size, the boundary sequence of a process, the exact body and
// headers written into a request, and the refusal of fields that would break
// the form's structure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qv_log_capture.h"
#include "vorn/http/vorn_HttpBody.h"
#include "vorn/http/vorn_HttpHeader2.h"
#include "vorn/http/vorn_HttpMultipartFormData.h"
#include "vorn/http/vorn_HttpRequest2.h"

using vorn::HttpMultipartFormData;

namespace {

typedef vorn::HttpRequest2 Request;

const std::string FIRST_BOUNDARY = std::string(28, '-') + "0c45afddaa5c";
const std::string SECOND_BOUNDARY = std::string(28, '-') + "bef309cd0f9f";

std::string form_body_of(Request& r) { return std::string(r.body().c_str(), r.body().size()); }

std::string part(const std::string& boundary, const std::string& name, const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           content + "\r\n";
}

std::string closing(const std::string& boundary) { return "--" + boundary + "--\r\n"; }

size_t applied_length(HttpMultipartFormData& form) {
    Request r;
    EXPECT_EQ(0, form.apply_to_request(r));
    EXPECT_EQ(r.body().size(), r.header().get<size_t>("Content-Length"));
    return r.body().size();
}

}  // namespace

TEST(HttpMultipartFormData, WritesTheFormIntoTheRequest) {
    HttpMultipartFormData form;
    Request r;
    r.header().set("content-type", "text/plain");
    EXPECT_EQ(0u, form.num_fields());
    EXPECT_FALSE(form.exists("a"));
    EXPECT_EQ(-1, form.apply_to_request(r));
    EXPECT_EQ(vorn::HTTPMETHOD_GET, r.method());
    EXPECT_EQ(1u, r.header().count());
    EXPECT_EQ(0u, r.body().size());

    EXPECT_EQ(0, form.add_form_data("a", "xy", 2));
    EXPECT_EQ(0, form.apply_to_request(r));
    EXPECT_EQ(vorn::HTTPMETHOD_POST, r.method());
    EXPECT_EQ("138", r.header().get<std::string>("Content-Length"));
    EXPECT_EQ("multipart/form-data; boundary=" + FIRST_BOUNDARY,
              r.header().get<std::string>("Content-Type"));
    EXPECT_EQ("content-type", r.header().begin()->first);  // replaced where it stood
    EXPECT_EQ(part(FIRST_BOUNDARY, "a", "xy") + closing(FIRST_BOUNDARY), form_body_of(r));
    EXPECT_EQ(138u, r.body().size());

    // A second call writes the whole text again; Content-Length counts one.
    EXPECT_EQ(0, form.apply_to_request(r));
    EXPECT_EQ("138", r.header().get<std::string>("Content-Length"));
    EXPECT_EQ(276u, r.body().size());

    HttpMultipartFormData second;
    second.add_form_data("b", "", 0);
    Request r2;
    second.apply_to_request(r2);
    EXPECT_EQ("multipart/form-data; boundary=" + SECOND_BOUNDARY,
              r2.header().get<std::string>("Content-Type"));
}

TEST(HttpMultipartFormData, SizesFollowAdditionsAndReplacements) {
    HttpMultipartFormData form;
    form.add_form_data("a", "xy", 2);
    EXPECT_EQ(138u, applied_length(form));
    form.add_form_data("b", "123", 3);
    EXPECT_EQ(231u, applied_length(form));
    form.add_form_data("a", "12345", 5);
    EXPECT_EQ(234u, applied_length(form));
    EXPECT_EQ(2u, form.num_fields());

    Request r;
    form.apply_to_request(r);
    EXPECT_EQ(part(FIRST_BOUNDARY, "a", "12345") + part(FIRST_BOUNDARY, "b", "123") +
                  closing(FIRST_BOUNDARY),
              form_body_of(r));

    // Replacing the only field counts the closing delimiter once.
    HttpMultipartFormData one;
    one.add_form_data("only", "abc", 3);
    one.add_form_data("only", "abcdefg", 7);
    one.add_form_data_ref("only", "z", 1);
    EXPECT_EQ(46u + 89u + 4u + 1u, applied_length(one));

    // clear() keeps the boundary.
    form.clear();
    EXPECT_EQ(0u, form.num_fields());
    EXPECT_EQ(-1, form.apply_to_request(r));
    form.add_form_data("c", "1", 1);
    Request again;
    form.apply_to_request(again);
    EXPECT_EQ(part(FIRST_BOUNDARY, "c", "1") + closing(FIRST_BOUNDARY), form_body_of(again));
}

TEST(HttpMultipartFormData, CopiedReferencedAndEmptyFields) {
    HttpMultipartFormData form;
    const void* data = &form;
    size_t len = 99;
    EXPECT_EQ(-1, form.get_form_data("none", &data, &len));
    EXPECT_EQ(&form, data);
    EXPECT_EQ(99u, len);

    EXPECT_EQ(0, form.add_form_data("empty", nullptr, 5));
    EXPECT_EQ(0, form.get_form_data("empty", &data, &len));
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0u, len);
    EXPECT_EQ(46u + 89u + 5u, applied_length(form));

    char copied[] = "copy";
    char referenced[] = "ref!";
    form.add_form_data("c", copied, 4);
    form.add_form_data_ref("r", referenced, 4);
    std::memcpy(copied, "CHNG", 4);
    std::memcpy(referenced, "REF?", 4);
    EXPECT_EQ(0, form.get_form_data("r", &data, nullptr));
    EXPECT_EQ(static_cast<const void*>(referenced), data);
    EXPECT_TRUE(form.exists("c"));
    EXPECT_FALSE(form.exists("C"));  // names are exact

    Request r;
    form.apply_to_request(r);
    EXPECT_EQ(part(FIRST_BOUNDARY, "empty", "") + part(FIRST_BOUNDARY, "c", "copy") +
                  part(FIRST_BOUNDARY, "r", "REF?") + closing(FIRST_BOUNDARY),
              form_body_of(r));
}

TEST(HttpMultipartFormData, NameWithAQuoteIsWrittenUnchanged) {
    HttpMultipartFormData form;
    form.add_form_data("say \"hi\"", "1", 1);
    Request r;
    form.apply_to_request(r);
    EXPECT_EQ(part(FIRST_BOUNDARY, "say \"hi\"", "1") + closing(FIRST_BOUNDARY), form_body_of(r));
}

// Text that would be read as the form's structure is refused.
TEST(HttpMultipartFormData, RefusesFieldsThatBreakTheForm) {
    HttpMultipartFormData form;
    const std::string delimiter = "--" + FIRST_BOUNDARY;
    const std::string hostile =
        "x\r\n" + delimiter + "\r\nContent-Disposition: form-data; name=\"admin\"\r\n\r\n1";
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    EXPECT_EQ(-1, form.add_form_data("a\r\nX-Injected: 1", "v", 1));
    EXPECT_EQ(-1, form.add_form_data("a\nb", "v", 1));
    EXPECT_EQ(-1, form.add_form_data("a", hostile.data(), hostile.size()));
    EXPECT_EQ(-1, form.add_form_data_ref("a", delimiter.data(), delimiter.size()));
    EXPECT_EQ(0u, form.num_fields());
    ASSERT_EQ(4u, log.lines().size());
    EXPECT_EQ("Cannot add HttpMultipartFormData field. CR or LF in the name.", log.lines()[0]);
    EXPECT_EQ("Cannot add HttpMultipartFormData field a. Content holds the boundary delimiter.",
              log.lines()[2]);

    // A refused replacement leaves the field as it was.
    EXPECT_EQ(0, form.add_form_data("a", "ok", 2));
    EXPECT_EQ(-1, form.add_form_data("a", hostile.data(), hostile.size()));
    EXPECT_EQ(46u + 89u + 1u + 2u, applied_length(form));

    // Referenced content that comes to hold the delimiter is caught when the
    // body is written; the request stays untouched.
    std::string changing(delimiter.size(), '.');
    EXPECT_EQ(0, form.add_form_data_ref("r", changing.data(), changing.size()));
    std::memcpy(&changing[0], delimiter.data(), delimiter.size());
    Request r;
    log.clear();
    EXPECT_EQ(-1, form.apply_to_request(r));
    EXPECT_EQ(vorn::HTTPMETHOD_GET, r.method());
    EXPECT_EQ(0u, r.header().count());
    EXPECT_EQ(0u, r.body().size());
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ(
        "Cannot apply HttpMultipartFormData. Content of field r holds the boundary delimiter.",
        log.lines()[0]);

    // Text like the delimiter of another form is plain content.
    HttpMultipartFormData other;
    EXPECT_EQ(0, other.add_form_data("a", delimiter.data(), delimiter.size()));
}

// A field replaced with bytes of its own content, copied or referenced, reads
// as if those bytes had been copied first; a referenced part of the old copy
// stays valid for as long as the field holds it.
TEST(HttpMultipartFormData, ReplacingAFieldWithItsOwnBytes) {
    struct Case {
        bool reference;
        size_t from, len;
        const char* expected;
    };
    const Case cases[] = {
        {false, 0, 10, "0123456789"},
        {false, 4, 3, "456"},
        {true, 0, 10, "0123456789"},
        {true, 2, 5, "23456"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reference ? "reference " : "copy ") + c.expected);
        HttpMultipartFormData form;
        ASSERT_EQ(0, form.add_form_data("f", "0123456789", 10));
        const void* data = nullptr;
        size_t len = 0;
        ASSERT_EQ(0, form.get_form_data("f", &data, &len));
        const char* own = static_cast<const char*>(data) + c.from;
        ASSERT_EQ(0, c.reference ? form.add_form_data_ref("f", own, c.len)
                                 : form.add_form_data("f", own, c.len));
        ASSERT_EQ(0, form.get_form_data("f", &data, &len));
        EXPECT_EQ(c.expected, std::string(static_cast<const char*>(data), len));
        Request r;
        ASSERT_EQ(0, form.apply_to_request(r));
        EXPECT_NE(std::string::npos,
                  form_body_of(r).find("name=\"f\"\r\n\r\n" + std::string(c.expected) + "\r\n--"));
    }
}

// A field that references part of its kept copy, replaced again with those
// same bytes (as get_form_data gives them), referenced or copied: the copy
// stays alive for as long as its bytes are read.
TEST(HttpMultipartFormData, ReplacingAFieldAgainWithItsReferencedBytes) {
    for (const bool reference : {true, false}) {
        SCOPED_TRACE(reference ? "reference" : "copy");
        HttpMultipartFormData form;
        ASSERT_EQ(0, form.add_form_data("f", "0123456789abcdefghij", 20));
        const void* data = nullptr;
        size_t len = 0;
        ASSERT_EQ(0, form.get_form_data("f", &data, &len));
        // The tail of the copy: it starts past the new, shorter length.
        ASSERT_EQ(0, form.add_form_data_ref("f", static_cast<const char*>(data) + 15, 5));
        ASSERT_EQ(0, form.get_form_data("f", &data, &len));
        ASSERT_EQ(0, reference ? form.add_form_data_ref("f", data, len)
                               : form.add_form_data("f", data, len));
        ASSERT_EQ(0, form.get_form_data("f", &data, &len));
        EXPECT_EQ("fghij", std::string(static_cast<const char*>(data), len));
        Request r;
        ASSERT_EQ(0, form.apply_to_request(r));
        EXPECT_NE(std::string::npos, form_body_of(r).find("name=\"f\"\r\n\r\nfghij\r\n--"));
    }
}
