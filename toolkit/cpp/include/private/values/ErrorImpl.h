// ErrorImpl: the record behind one Error value, owned by that value alone.
#pragma once

#include <string>

#include "Error.h"

namespace Tervane {
namespace Quillora {

class ErrorImpl {
public:
    ErrorImpl(Error::ErrorCode code, const std::string& description)
        : m_code(code), m_description(description) {}

    Error::ErrorCode m_code;
    std::string m_description;
};

}  // namespace Quillora
}  // namespace Tervane
