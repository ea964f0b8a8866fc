// Sessions an application runs through the library's C interface, written down as text: every
// call with its result, the data it returned or its error text. The same session run directly
// and through the proxy must give the same text.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

namespace pelkqelta::test::proxy {

// Reads and writes every setting, reads the records, selects channels, sends sensor control
// and a heartbeat.
std::string settings_session(const char* host);
// The request codes settings_session sends, in order.
extern const std::vector<unsigned> kSettingsSessionCodes;

// Receives `samples` samples of each stream in `streams` ("kind:index"), then stops; the text
// holds every stream's sample bytes.
std::string streaming_session(const char* host, const std::vector<std::array<int, 2>>& streams,
                              size_t samples);

// A few calls of each kind, each result recorded, for hubs that misbehave.
std::string short_session(const char* host);

} // namespace pelkqelta::test::proxy
