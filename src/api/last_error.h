// The one process-wide text of the last failure, written only by the export shell.
#pragma once

#include <string>

namespace pelkqelta {

std::string& last_error() noexcept;

} // namespace pelkqelta
