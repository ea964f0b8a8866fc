// The hub's side of the benchmarks that play the hub themselves: a listener on port 3000 of a
// loopback address of this process's own, and one thread per connection that runs a job and
// closes it. System headers only, like bench_sockets.h.
#pragma once

#include "bench_sockets.h"

#include <functional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pelkqelta::bench {

class LoopbackHub {
  public:
    // Listens on 127.`second`.x.y (see pid_address); the connections' threads run on `cpu`
    // (-1: wherever the scheduler likes).
    LoopbackHub(int second, int cpu)
        : address_(pid_address(second)), listener_(listen_on(address_, 8)), cpu_(cpu) {}
    ~LoopbackHub() { ::close(listener_); }
    LoopbackHub(const LoopbackHub&) = delete;
    LoopbackHub& operator=(const LoopbackHub&) = delete;

    const char* host() const { return address_.c_str(); }

    // Accepts the next connection on a thread of its own and runs `job` on it.
    std::thread serve(std::function<void(int)> job) const {
        return std::thread([this, job = std::move(job)] {
            pin_to(cpu_);
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) die("accept");
            no_delay(fd);
            job(fd);
            ::close(fd);
        });
    }

    // A raw client connection, set up as the library sets up its own.
    int connect_raw() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) die("socket");
        const sockaddr_in where = hub_endpoint(address_);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0)
            die("connect");
        no_delay(fd);
        return fd;
    }

  private:
    std::string address_;
    int listener_;
    int cpu_;
};

} // namespace pelkqelta::bench
