// The text of the last failure, one per thread as errno is, written only by the export shell.
#pragma once

#include <string>

namespace pelkqelta {

// The calling thread's text: empty until the first failing call on that thread, then the text of
// that thread's latest failure. Another thread's failure never touches it.
std::string& last_error() noexcept;

} // namespace pelkqelta
