/**
 * @file pelkqelta/error.hpp
 * @brief The exceptions of the C++ interface and the one place that turns a failing C call
 *        into one of them.
 */
#ifndef PELKQELTA_ERROR_HPP
#define PELKQELTA_ERROR_HPP

#include <pelkqelta.h>
#include <stdexcept>
#include <string>
#include <utility>

namespace pelkqelta {

/**
 * @brief A failing call of the C++ interface.
 *
 * what() is "<operation>: <library text>", e.g. "get configuration: timeout: no response to
 * command 01 within 3000 ms". An exception thrown by an application's sample callable is never
 * wrapped in an Error: it is rethrown as it was thrown.
 */
class Error : public std::runtime_error {
  public:
    /// What kind of failure an Error reports.
    enum class Kind {
        open,    ///< No connection could be made (an OpenError).
        timeout, ///< The hub did not answer in time; the hub stays usable (a TimeoutError).
        failure, ///< Any other failing library call: refused, undecodable, connection lost.
        closed,  ///< The call needs a connection and there is none (closed, moved from, stopped).
        misuse,  ///< Refused by this interface, e.g. a receiving call from a sample callable.
    };

    /// An error of `kind` for `operation` ("get configuration") with the text `library_text`.
    Error(Kind kind, std::string operation, std::string library_text)
        : std::runtime_error(operation + ": " + library_text), kind_(kind),
          operation_(std::move(operation)), library_text_(std::move(library_text)) {}

    /// The kind of failure.
    Kind kind() const noexcept { return kind_; }
    /// The name of the failed operation, e.g. "get configuration".
    const std::string& operation() const noexcept { return operation_; }
    /// The library's error text, read right after the failing call, or this interface's own
    /// text for the kinds closed and misuse.
    const std::string& library_text() const noexcept { return library_text_; }

  private:
    Kind kind_;
    std::string operation_;
    std::string library_text_;
};

/// Opening a connection failed (kind open); the text is the resolver's or the socket's.
class OpenError : public Error {
  public:
    /// An open failure of `operation` ("open 127.0.0.5") with the library's text.
    OpenError(std::string operation, std::string library_text)
        : Error(Kind::open, std::move(operation), std::move(library_text)) {}
};

/// The hub did not answer within QELTA_RESPONSE_TIMEOUT_MS (kind timeout).
class TimeoutError : public Error {
  public:
    /// A timeout of `operation` with the library's text, which starts with "timeout:".
    TimeoutError(std::string operation, std::string library_text)
        : Error(Kind::timeout, std::move(operation), std::move(library_text)) {}
};

/// Helpers of the interface's implementation; not for applications.
namespace detail {

/**
 * Throws the Error for `operation` with `text`, the library's error text. The caller reads the
 * text right after the failing call, before anything else calls the library on this thread and
 * while it still holds the hub's lock, so no other call on the same hub can replace the text
 * meanwhile. The text is one for the whole process: a failing call on another handle, on another
 * thread, in the same moment can still replace it (see the header pelkqelta.hpp).
 */
[[noreturn]] inline void throw_library_error(const std::string& operation, std::string text) {
    if (text.rfind("timeout:", 0) == 0) throw TimeoutError(operation, std::move(text));
    throw Error(Error::Kind::failure, operation, std::move(text));
}

} // namespace detail
} // namespace pelkqelta

#endif // PELKQELTA_ERROR_HPP
