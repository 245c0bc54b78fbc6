// Error: the result value of every consumer operation, a code and the failure
// site's description. A value belongs to one thread at a time; Error::NoError
// is built at load time and never changed, so any thread may copy it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Tervane {
namespace Quillora {

class ErrorImpl;

class Error {
public:
    // The consumer's C interface declares the same values as Error_ErrorCode.
    enum ErrorCode : int32_t {
        ZQ_NO_ERROR = 0,
        ZQ_E_UNKNOWN = 1,
        ZQ_E_NO_SERV = 2,
        ZQ_E_NOT_FOUND = 3,
        ZQ_E_RENAME = 4,
        ZQ_E_EXISTS = 5,
        ZQ_E_LIMIT = 6,
        ZQ_E_PROTOCOL = 7,
        ZQ_E_INVAL = 8,
        ZQ_E_RESOURCE = 9,
        ZQ_E_NO_CONN = 10,
        ZQ_E_VERSION = 11,
        ZQ_E_SHUTDOWN = 12,
        ZQ_E_ACCESS = 13,
        ZQ_E_TIMEOUT = 14,
        ZQ_E_UNEXPECTED_SUBSCRIBE = 15,
        ZQ_E_UNEXPECTED_UNSUBSCRIBE = 16,
    };

    // Code ZQ_NO_ERROR, empty description.
    static const Error NoError;

    Error();
    Error(ErrorCode code, const std::string& description);
    Error(const Error& other);
    // Writes the other's code and description into this value's own record,
    // so references taken from description() stay valid.
    Error& operator=(const Error& other);
    ~Error();

    ErrorCode code() const;
    const std::string& description() const;

    // Equal codes and byte-wise equal descriptions.
    bool operator==(const Error& other) const;
    bool operator!=(const Error& other) const { return !(*this == other); }

private:
    std::unique_ptr<ErrorImpl> m_impl;
};

}  // namespace Quillora
}  // namespace Tervane
