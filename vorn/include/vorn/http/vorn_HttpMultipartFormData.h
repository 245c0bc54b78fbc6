// vorn_HttpMultipartFormData: named form fields written as a
// "multipart/form-data" body into a request. Contents are copied when added,
// or referenced in the caller's memory until the body is written; the size
// of the encoded body is kept up to date so the body is written in one pass.
//
// One thread at a time per form; forms may be created on any thread (the
// process-wide boundary generator is guarded). A field whose name holds CR
// or LF, or whose content holds the form's delimiter line, is refused: either
// would let a field's text be read as form structure.
#pragma once

#include <cstddef>
#include <memory>

#include "vorn/http/vorn_HttpBody.h"
#include "vorn/http/vorn_HttpHeader2.h"
#include "vorn/http/vorn_HttpUtils.h"

namespace vorn {

class HttpMultipartFormDataImpl;
class HttpRequest2;

class HttpMultipartFormData {
public:
    HttpMultipartFormData();
    ~HttpMultipartFormData();
    HttpMultipartFormData(const HttpMultipartFormData&) = delete;
    HttpMultipartFormData& operator=(const HttpMultipartFormData&) = delete;

    // Adds or replaces (keeping its place) the field with a copy of the
    // bytes; a null `data` or a length of 0 gives an empty field. 0, or -1
    // with an ERROR record when the field is refused.
    int add_form_data(const char* field_name, const void* data, size_t len);
    // The same, but the field refers to the caller's bytes, which must stay
    // valid until apply_to_request has run.
    int add_form_data_ref(const char* field_name, const void* data, size_t len);
    bool exists(const char* field_name) const;
    size_t num_fields() const;
    // 0 with *data (null for an empty field) and, when `len` is not null,
    // *len; -1 with both untouched when the field is absent.
    int get_form_data(const char* field_name, const void** data, size_t* len) const;
    // Removes every field; the boundary stays.
    void clear();

    // Makes `request` a POST carrying the form: sets "Content-Length" and
    // "Content-Type" and appends the encoded fields to its body. -1 without
    // touching the request when there is no field or a referenced content
    // now holds the delimiter line; else 0.
    int apply_to_request(HttpRequest2& request);

private:
    std::unique_ptr<HttpMultipartFormDataImpl> m_impl;
};

}  // namespace vorn
