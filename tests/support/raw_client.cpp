/*
 * Exchanges raw frames with a hub on port 3000 over one TCP socket. Received bytes collect in
 * pending, from which next_frame cuts one whole frame per call and leaves the surplus for the
 * next; next_frame_with_code is a loop around it. wait_for_end reads the same socket but drops
 * what it reads, so take the frames you need first. Both readers set ended and end_errno when the
 * connection is over.
 */
#include "support/raw_client.h"

#include "link/crc5.h"
#include "link/frame_format.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace pelkqelta::test {

using Clock = std::chrono::steady_clock;

bool check_value_ok(const Bytes& frame) {
    if (frame.size() < pelkqelta::kHeaderSize) return false;
    Bytes header(frame.begin(), frame.begin() + pelkqelta::kHeaderSize);
    // The check value is computed with its own byte as zero. Clearing it in a copy leaves frame[6]
    // intact for the comparison.
    header[6] = 0;
    uint8_t reg = pelkqelta::crc5_update(pelkqelta::kCrc5Start, header.data(), header.size());
    reg = pelkqelta::crc5_update(reg, frame.data() + pelkqelta::kHeaderSize,
                                 frame.size() - pelkqelta::kHeaderSize);
    return pelkqelta::crc5_finalize(reg) == frame[6];
}

RawClient::RawClient(const std::string& host) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(3000);
    ::inet_pton(AF_INET, host.c_str(), &where.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        throw std::runtime_error(std::string("raw client cannot connect: ") + std::strerror(errno));
    }
}

RawClient::~RawClient() {
    if (fd >= 0) ::close(fd);
}

void RawClient::send_bytes(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would kill
        // the test process. One call may take only part of the bytes, hence the loop.
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            ADD_FAILURE() << "raw client send failed: " << std::strerror(errno);
            return;
        }
        done += static_cast<size_t>(sent);
    }
}

void RawClient::send_request(uint8_t code, const Bytes& payload) {
    send_bytes(request_frame(code, payload, sequence));
    // Stays within 0 to 127: after 127 comes (127 + 1) & 0x7F = 0.
    sequence = static_cast<uint8_t>((sequence + 1) & 0x7F);
}

std::optional<Bytes> RawClient::next_frame(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (pending.size() >= pelkqelta::kHeaderSize) {
            if (pending[0] != pelkqelta::kResponseStart0 ||
                pending[1] != pelkqelta::kResponseStart1) {
                ADD_FAILURE() << "hub bytes do not start a frame: " << int{pending[0]} << " "
                              << int{pending[1]};
                pending.clear();
                return std::nullopt;
            }
            // Big-endian and counting the header too: bytes 0x01 0x02 mean 258 bytes in all.
            const size_t length = (size_t{pending[4]} << 8) | pending[5];
            // A length of 0 would remove nothing from pending, and a very short one would leave no
            // frame[3] to read below.
            if (length < pelkqelta::kHeaderSize) {
                ADD_FAILURE() << "hub frame with length " << length;
                pending.clear();
                return std::nullopt;
            }
            if (pending.size() >= length) {
                Bytes frame(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(length));
                pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(length));
                EXPECT_TRUE(check_value_ok(frame)) << "code " << int{frame[3]};
                return frame;
            }
        }
        // Tested after pending, so whole frames that arrived before the end are still handed out;
        // a partial one is not.
        if (ended) return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd wait{fd, POLLIN, 0};
        // A timeout or an error goes back to the deadline test above, which counts less than 1 ms
        // left as none.
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        uint8_t buffer[65536];
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received <= 0) {
            end_errno = received < 0 ? errno : 0;
            ended = true;
            continue;
        }
        largest = std::max(largest, static_cast<size_t>(received));
        pending.insert(pending.end(), buffer, buffer + received);
    }
}

std::optional<Bytes> RawClient::next_frame_with_code(uint8_t code,
                                                     std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // One deadline covers the skipped frames as well, and those are lost to later calls.
    while (Clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::optional<Bytes> frame = next_frame(left);
        if (!frame) return std::nullopt;
        if ((*frame)[3] == code) return frame;
    }
    return std::nullopt;
}

bool RawClient::wait_for_end(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ended && Clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        // Short waits of 20 ms, so the deadline is looked at again soon.
        if (::poll(&wait, 1, 20) <= 0) continue;
        uint8_t buffer[65536];
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received <= 0) {
            end_errno = received < 0 ? errno : 0;
            ended = true;
        }
    }
    return ended;
}

void RawClient::close_abruptly() {
    // Lingering for 0 seconds makes close send a reset instead of an orderly end.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
    // Keeps the destructor from closing a descriptor number that may have been reused.
    fd = -1;
}

} // namespace pelkqelta::test
