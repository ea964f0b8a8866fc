#include "api/last_error.h"

namespace pelkqelta {
namespace {

// Built during the library's static initialisation, empty; destroyed when it is unloaded.
std::string last_error_text;

} // namespace

std::string& last_error() noexcept {
    return last_error_text;
}

} // namespace pelkqelta
