// The pieces every subcommand shares: an open handle that closes itself, the failure texts and
// reading a message from a file or standard input.
#ifndef QELTA_CLI_QELTA_SESSION_H
#define QELTA_CLI_QELTA_SESSION_H

#include "json_fields.h"
#include "message_json_parser.h"
#include "pelkqelta.h"

#include <stdexcept>
#include <string>

namespace pelkqelta::cli {

// A library call failed; the text is "<what failed>: <the library's error text>".
class LibraryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws LibraryError for `what` with qelta_getlasterror() when `ok` is false.
void check(bool ok, const std::string& what);

class Session {
  public:
    explicit Session(const std::string& host);
    ~Session() { qelta_close(handle_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    TavroClient* handle() const { return handle_; }

  private:
    TavroClient* handle_;
};

// Reads the JSON form of a structure of `type` from `path`, "-" meaning standard input, as
// parse_message_json() does. Refuses, naming the file, a file that cannot be read and one over
// max_message_json_bytes, reading no further than that.
protocol::Json read_message_input(const std::string& path, const protocol::MessageType& type);
// Prints a JSON document to standard output, indented, with a final newline.
void print_json(const protocol::Json& value);

} // namespace pelkqelta::cli

#endif
