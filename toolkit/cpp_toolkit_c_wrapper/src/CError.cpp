// The C interface's error handles: Error_* over Tervane::Quillora::Error.
// Touches only the handles given; no lock, no log.
#include <string>

#include "private/CValueHandles.h"

using Tervane::Quillora::c_guarded;
using Tervane::Quillora::c_make_handle;
using Tervane::Quillora::c_read;
using QError = Tervane::Quillora::Error;

extern "C" {

// Makes a handle around a default-constructed Error; the other functions fall back on it when
// there is no value to copy.
ErrorHandle* Error_new(void) { return c_make_handle<ErrorHandle, QError>(); }

// A null description counts as empty text. The std::string is built inside the guarded call
// because its allocation can throw.
ErrorHandle* Error_new_args(const Error_ErrorCode code, const char* description) {
    return c_guarded<ErrorHandle*>(nullptr, [&] {
        return c_make_handle<ErrorHandle, QError>(static_cast<QError::ErrorCode>(code),
                                                  std::string(description ? description : ""));
    });
}

ErrorHandle* Error_new_copy(const ErrorHandle* other) {
    if (other == nullptr || !other->ptr) return Error_new();
    return c_make_handle<ErrorHandle, QError>(*other->ptr);
}

void Error_delete(const ErrorHandle* h) { delete h; }

bool Error_copy(ErrorHandle* h, const ErrorHandle* other) {
    if (h == nullptr || other == nullptr) return false;
    return c_guarded(false, [&] {
        // The value is copied before h is touched, so h and other may be the same handle. An other
        // without a value copies as a default Error.
        const QError value = other->ptr ? *other->ptr : QError();
        if (h->ptr)
            *h->ptr = value;
        else
            h->ptr = std::make_unique<QError>(value);
        return true;
    });
}

bool Error_get_error_code(const ErrorHandle* h, Error_ErrorCode* error_code_out) {
    return c_read(h, error_code_out,
                  [](const QError& e) { return static_cast<Error_ErrorCode>(e.code()); });
}

bool Error_get_description(const ErrorHandle* h, const char** description_out) {
    return c_read(h, description_out, [](const QError& e) { return e.description().c_str(); });
}

bool Error_equals(const ErrorHandle* h, const ErrorHandle* other, bool* result_out) {
    if (h == nullptr || other == nullptr || result_out == nullptr) return false;
    // Two handles without a value are equal, and one with a value never equals one without;
    // operator== runs only when both have one.
    return c_guarded(false, [&] {
        *result_out = (!h->ptr || !other->ptr) ? !h->ptr && !other->ptr : *h->ptr == *other->ptr;
        return true;
    });
}

// Needs both the code ZQ_NO_ERROR and an empty description: that code with the text "x" gives
// false, and so does a handle without a value.
bool Error_NoError(const Error* h, bool* result_out) {
    if (h == nullptr || result_out == nullptr) return false;
    return c_guarded(false, [&] {
        *result_out =
            h->ptr && h->ptr->code() == QError::ZQ_NO_ERROR && h->ptr->description().empty();
        return true;
    });
}

}  // extern "C"
