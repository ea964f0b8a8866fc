/**
 * @file pelkqelta/error.hpp
 * @brief The exceptions of the C++ interface and the one place that turns a failing C call
 *        into one of them.
 */
#ifndef PELKQELTA_ERROR_HPP
#define PELKQELTA_ERROR_HPP

#include <optional>
#include <pelkqelta.h>
#include <pelkqelta/requires_cxx17.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace pelkqelta {

/**
 * @brief A failing call of the C++ interface.
 *
 * what() is "<host>: <operation>: <library text>", e.g. "127.0.0.5: get configuration: timeout:
 * no response to command 01 within 3000 ms", so that a program talking to many hubs can tell
 * whose failure it is; host() holds the address alone. An error of no particular hub (host()
 * empty), and an OpenError, whose operation ("open 127.0.0.5") names the host already, leave the
 * prefix out. An exception thrown by an application's sample callable is never wrapped in an
 * Error: it is rethrown as it was thrown.
 *
 * The kind: the library reports a hub that closed the connection, a refused command and a
 * frame that could not be decoded all with the same text, "(unspecific)". Where the text does
 * not tell, the failing call asks the connection with one pass that does not wait (it takes in
 * what has arrived, running sample callables, as any read does): when that pass fails too, the
 * connection is gone and the kind is closed; otherwise it is failure and the connection is
 * still usable. A refused command and an undecodable frame cannot be told apart.
 *
 * The text: the library keeps one error text per thread. Each call reads it right after its C
 * call failed, on the same thread, before anything else calls the library there, so an Error
 * always carries its own failure's text, whatever other threads and other hubs do at the same
 * moment. After a failure of kind closed that the connection was asked about, the thread's
 * error text is that of the asking pass, which may differ from the Error's.
 */
class Error : public std::runtime_error {
  public:
    /// What kind of failure an Error reports.
    enum class Kind {
        open,    ///< No connection could be made (an OpenError).
        timeout, ///< The hub did not answer in time; the hub stays usable (a TimeoutError).
        failure, ///< The hub refused the command or sent what could not be decoded, or the
                 ///< call could not be encoded; the connection is still usable.
        closed,  ///< There is no usable connection: the hub was closed, moved from or stopped,
                 ///< or the connection is gone (the hub ended or reset it, or the library can no
                 ///< longer send on it). Reopen (Hub::reconnect) to go on.
        misuse,  ///< Refused by this interface, e.g. a receiving call from a sample callable.
    };

    /// An error of `kind` for `operation` ("get configuration") with the text `library_text`,
    /// on the hub at `host` ("" when it is about no hub in particular).
    Error(Kind kind, std::string operation, std::string library_text, std::string host = {})
        : std::runtime_error(message(kind, operation, library_text, host)), kind_(kind),
          operation_(std::move(operation)), library_text_(std::move(library_text)),
          host_(std::move(host)) {}

    /// The kind of failure.
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// The name of the failed operation, e.g. "get configuration".
    [[nodiscard]] const std::string& operation() const noexcept { return operation_; }
    /// The library's error text, read right after the failing call, or this interface's own
    /// text for the kinds closed and misuse when no library call was made.
    [[nodiscard]] const std::string& library_text() const noexcept { return library_text_; }
    /// The address of the hub the call was made on, as given when it was opened; "" for an
    /// error of no particular hub.
    [[nodiscard]] const std::string& host() const noexcept { return host_; }

  private:
    static std::string message(Kind kind, const std::string& operation, const std::string& text,
                               const std::string& host) {
        std::string out;
        if (!host.empty() && kind != Kind::open) out = host + ": ";
        return out + operation + ": " + text;
    }

    Kind kind_;
    std::string operation_;
    std::string library_text_;
    std::string host_;
};

/// Opening a connection failed (kind open); the text is the resolver's or the socket's.
class OpenError : public Error {
  public:
    /// An open failure of `operation` ("open 127.0.0.5") on `host` with the library's text.
    OpenError(std::string operation, std::string library_text, std::string host = {})
        : Error(Kind::open, std::move(operation), std::move(library_text), std::move(host)) {}
};

/// The hub did not answer within QELTA_RESPONSE_TIMEOUT_MS (kind timeout).
class TimeoutError : public Error {
  public:
    /// A timeout of `operation` on `host` with the library's text, which starts with "timeout:".
    TimeoutError(std::string operation, std::string library_text, std::string host = {})
        : Error(Kind::timeout, std::move(operation), std::move(library_text), std::move(host)) {}
};

/// Helpers of the interface's implementation; not for applications.
namespace detail {

/// How the library's text starts when a handle was closed from one of its own callbacks.
inline constexpr const char* kClosedFromCallbackPrefix = "closed:";

/// The kind that the library's text `text` tells by itself, if it does: a timeout; a handle
/// closed from its callback, or one the library will no longer send on (kind closed); a
/// receiving call from a callback (misuse). Other texts ("(unspecific)", a receive's or a
/// readiness wait's system error) leave it to the connection to tell (see Error).
inline std::optional<Error::Kind> kind_told_by(const std::string& text) {
    struct Told {
        const char* prefix;
        Error::Kind kind;
    };
    static constexpr Told told[] = {{"timeout:", Error::Kind::timeout},
                                    {kClosedFromCallbackPrefix, Error::Kind::closed},
                                    {"unusable:", Error::Kind::closed},
                                    {"busy:", Error::Kind::misuse}};
    for (const Told& t : told) {
        if (text.rfind(t.prefix, 0) == 0) return t.kind;
    }
    return std::nullopt;
}

/// Throws the Error of `kind` for `operation` on `host` with `text`, the library's error text
/// read as Error describes: a TimeoutError for kind timeout.
[[noreturn]] inline void throw_library_error(Error::Kind kind, const std::string& operation,
                                             std::string text, const std::string& host = {}) {
    if (kind == Error::Kind::timeout) throw TimeoutError(operation, std::move(text), host);
    throw Error(kind, operation, std::move(text), host);
}

} // namespace detail
} // namespace pelkqelta

#endif // PELKQELTA_ERROR_HPP
