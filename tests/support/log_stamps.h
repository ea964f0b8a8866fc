// Checks the time stamp that starts each log line of qelta-hub and qelta-proxy: its form for
// each --log-time choice, and that it tells the time of the event (taken between `before` and
// `after` on the matching clock).
#pragma once

#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace pelkqelta::test {

// The program's options for each --log-time choice (none: the default), and the form the
// stamps then take.
struct LogTimeCase {
    std::vector<std::string> options;
    std::string log_time;
};
inline const LogTimeCase kLogTimeCases[] = {
    {{}, "utc"},
    {{"--log-time", "monotonic"}, "monotonic"},
    {{"--log-time", "none"}, "none"},
};

struct LogClocks {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point monotonic; // CLOCK_MONOTONIC on Linux
    static LogClocks now() {
        return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
    }
};

// "" when every line of `log` starts as `log_time` (utc, monotonic or none) says, followed by
// "<program>: ", with a time from `before` to `after` (to the precision shown); otherwise the
// first line that does not, and why.
inline std::string log_stamp_problem(const std::string& log, const std::string& log_time,
                                     const std::string& program, const LogClocks& before,
                                     const LogClocks& after) {
    using namespace std::chrono;
    const std::regex utc(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z )");
    const std::regex monotonic(R"(^(\d+)\.(\d{6}) )");
    std::istringstream lines(log);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        std::smatch stamp;
        std::string rest = line;
        if (log_time == "utc") {
            if (!std::regex_search(line, stamp, utc)) return "no ISO 8601 UTC time: " + line;
            std::tm parts{};
            parts.tm_year = std::stoi(stamp[1]) - 1900;
            parts.tm_mon = std::stoi(stamp[2]) - 1;
            parts.tm_mday = std::stoi(stamp[3]);
            parts.tm_hour = std::stoi(stamp[4]);
            parts.tm_min = std::stoi(stamp[5]);
            parts.tm_sec = std::stoi(stamp[6]);
            const auto at =
                system_clock::from_time_t(::timegm(&parts)) + milliseconds(std::stoi(stamp[7]));
            if (at < time_point_cast<milliseconds>(before.wall) || at > after.wall)
                return "a time outside the run: " + line;
            rest = stamp.suffix();
        } else if (log_time == "monotonic") {
            if (!std::regex_search(line, stamp, monotonic)) return "no monotonic time: " + line;
            const auto at = steady_clock::time_point(seconds(std::stoll(stamp[1])) +
                                                     microseconds(std::stoll(stamp[2])));
            if (at < time_point_cast<microseconds>(before.monotonic) || at > after.monotonic)
                return "a time outside the run: " + line;
            rest = stamp.suffix();
        }
        if (rest.rfind(program + ": ", 0) != 0)
            return "no \"" + program + ": \" after the time: " + line;
    }
    return count == 0 ? "no log line at all" : "";
}

} // namespace pelkqelta::test
