// Error values: construction, deep copies and comparison. Any thread, one
// value at a time; Error::NoError is only read after load, and its value
// outlives the exit's static destruction.
#include "Error.h"

#include "private/values/ErrorImpl.h"

namespace Tervane {
namespace Quillora {

const Error Error::NoError;

Error::Error() : m_impl(new ErrorImpl(ZQ_NO_ERROR, std::string())) {}

Error::Error(ErrorCode code, const std::string& description)
    : m_impl(new ErrorImpl(code, description)) {}

Error::Error(const Error& other) : m_impl(new ErrorImpl(other.code(), other.description())) {}

Error& Error::operator=(const Error& other) {
    if (this == &other) return *this;
    if (!m_impl) {
        m_impl.reset(new ErrorImpl(other.code(), other.description()));
    } else {
        m_impl->m_code = other.code();
        m_impl->m_description = other.description();
    }
    return *this;
}

Error::~Error() {
    // A consumer left running at exit still copies NoError after static
    // destruction: its value is kept (a reader then sees it or, once
    // released, the empty default, which reads alike).
    if (this == &NoError) {
        // volatile: an optimised build keeps the store, so the leak checker
        // still finds the record reachable.
        static ErrorImpl* volatile kept = nullptr;
        kept = m_impl.release();
        (void)kept;
    }
}

// The record is read once: NoError's may be released between two reads.
Error::ErrorCode Error::code() const {
    const ErrorImpl* const impl = m_impl.get();
    return impl ? impl->m_code : ZQ_NO_ERROR;
}

const std::string& Error::description() const {
    static const std::string empty;
    const ErrorImpl* const impl = m_impl.get();
    return impl ? impl->m_description : empty;
}

bool Error::operator==(const Error& other) const {
    if (code() != other.code()) return false;
    return description() == other.description();  // length and every byte
}

}  // namespace Quillora
}  // namespace Tervane
