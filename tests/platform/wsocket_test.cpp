// The socket wrapper: every operation on real loopback sockets, the failure form of each
// throwing operation, and the readiness tests on descriptors below and above 1024.
#include "platform/wsocket.h"
#include "support/scripted_hub.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace pelkqelta;
using namespace std::chrono_literals;

namespace {

// Every socket here binds an ephemeral port of this loopback address, so tests running in
// parallel never meet.
constexpr const char* kLoopback = "127.41.0.1";

// With port 0, bind lets the system choose a free port; the caller must read it back with
// bound_address before anyone can connect.
sockaddr_in loopback(uint16_t port = 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, kLoopback, &address.sin_addr);
    return address;
}

sockaddr* as_address(sockaddr_in& address) {
    return reinterpret_cast<sockaddr*>(&address);
}

// The length goes in as the room available and comes back as the size written, so it has to be set
// before the call.
sockaddr_in bound_address(WSocket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    socket.getsockname(as_address(address), &length);
    return address;
}

// A listener on an ephemeral port, a client connected to it and the server's end of that
// connection.
struct TcpConnection {
    // Both sockets are built before the constructor body runs. The server end is a pointer because
    // it exists only after the accept, and because tests close or replace it.
    WSocket listener{AF_INET, SOCK_STREAM, IPPROTO_TCP};
    WSocket client{AF_INET, SOCK_STREAM, IPPROTO_TCP};
    std::unique_ptr<WSocket> server;

    TcpConnection() {
        sockaddr_in address = loopback();
        listener.bind(as_address(address), sizeof address);
        listener.listen(4);
        // The address still holds port 0 after the bind, so the chosen port is fetched before
        // connecting.
        address = bound_address(listener);
        // The connection completes in the listener's queue, so one thread can connect first and
        // accept afterwards without blocking.
        client.connect(as_address(address), sizeof address);
        server = std::make_unique<WSocket>(listener.accept(nullptr, nullptr));
    }
};

// Lifts the soft descriptor limit so that descriptor numbers above 1024 can be used.
void allow_descriptors_up_to(rlim_t highest) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // A soft limit of N permits the numbers 0 to N - 1. To use 2100 the limit must therefore be at
    // least 2101, and an equal value is not enough.
    if (limit.rlim_cur > highest) return;
    ASSERT_GT(limit.rlim_max, highest) << "the hard descriptor limit is too low for this test";
    limit.rlim_cur = highest + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// Polls `condition` until it holds or five seconds have gone by.
bool eventually(const std::function<bool()>& condition) {
    // The steady clock keeps the five seconds unaffected by changes to the wall clock.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Checks the category, the code and the full text, such as "bind: " followed by the system's
// message for EINVAL. An exception of another type is not caught here and fails the test on its
// own.
void expect_failure_form(const std::function<void()>& call, const std::string& label, int error) {
    try {
        call();
        ADD_FAILURE() << "no exception; expected " << label << " with " << std::strerror(error);
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code().category(), std::generic_category());
        EXPECT_EQ(failure.code().value(), error) << failure.what();
        EXPECT_EQ(std::string(failure.what()), label + ": " + std::strerror(error));
    }
}

// A descriptor number that is not open.
int closed_descriptor(int at_least = 0) {
    // F_DUPFD gives the lowest free number from at_least upwards. After the close that number is
    // free again, so it must be used before anything else opens a descriptor.
    const int fd = ::fcntl(STDERR_FILENO, F_DUPFD, at_least);
    ::close(fd);
    return fd;
}

} // namespace

TEST(WSocket, TcpConnectionCarriesBytesBothWaysAndSeesThePeerClose) {
    TcpConnection tcp;
    const sockaddr_in listening = bound_address(tcp.listener);
    EXPECT_NE(listening.sin_port, 0);
    EXPECT_EQ(listening.sin_addr.s_addr, loopback().sin_addr.s_addr);

    const char request[] = "hello";
    EXPECT_EQ(tcp.client.send(request, 5, 0), 5);
    char buffer[16] = {};
    // Waiting with a limit before the blocking receive turns lost data into a failure instead of a
    // hang.
    ASSERT_TRUE(tcp.server->wait_readable(5000));
    // A receive takes what is there, up to the size asked for.
    EXPECT_EQ(tcp.server->recv(buffer, 2, 0), 2);
    EXPECT_EQ(std::string(buffer, 2), "he");
    // Two of the five bytes are already taken, so the larger request returns only the remaining
    // three.
    EXPECT_EQ(tcp.server->recv_raw(buffer, sizeof buffer, 0), 3);
    EXPECT_EQ(std::string(buffer, 3), "llo");

    EXPECT_EQ(tcp.server->send("ok", 2, 0), 2);
    ASSERT_TRUE(tcp.client.wait_readable(5000));
    EXPECT_EQ(tcp.client.recv(buffer, sizeof buffer, 0), 2);

    // Destroying the server's wrapper closes its descriptor, which the client sees as the end of
    // the stream.
    tcp.server.reset();
    ASSERT_TRUE(tcp.client.wait_readable(5000));
    // A result of 0 means end of stream and is no error; it is read twice because the condition
    // must persist.
    EXPECT_EQ(tcp.client.recv(buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(tcp.client.recv(buffer, sizeof buffer, 0), 0);
}

TEST(WSocket, AcceptReportsThePeerAddress) {
    WSocket listener(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = loopback();
    EXPECT_EQ(listener.bind(as_address(address), sizeof address), 0);
    EXPECT_EQ(listener.listen(1), 0);
    address = bound_address(listener);
    WSocket client(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(client.connect(as_address(address), sizeof address), 0);

    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // accept_raw returns a bare descriptor, so it is wrapped at once to have it closed. A failure
    // shows as -1 in the next assertion.
    const WSocket accepted(listener.accept_raw(as_address(peer), &length));
    ASSERT_GE(accepted.descriptor(), 0) << std::strerror(errno);
    EXPECT_EQ(length, sizeof peer);
    // The client never bound a port itself; connecting gave it one, and the accepted peer address
    // must name the same.
    const sockaddr_in client_address = bound_address(client);
    EXPECT_EQ(peer.sin_port, client_address.sin_port);
    EXPECT_EQ(peer.sin_addr.s_addr, client_address.sin_addr.s_addr);
}

TEST(WSocket, SocketOptionsAreSetAndReadBack) {
    WSocket socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int value = 0;
    socklen_t length = sizeof value;
    EXPECT_EQ(socket.getsockopt(SOL_SOCKET, SO_TYPE, &value, &length), 0);
    EXPECT_EQ(value, SOCK_STREAM);

    const int on = 1;
    EXPECT_EQ(socket.setsockopt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
    value = 0;
    // The previous getsockopt wrote to the length, so it is set again before being reused as the
    // buffer size.
    length = sizeof value;
    socket.getsockopt(IPPROTO_TCP, TCP_NODELAY, &value, &length);
    // A flag option is on when it reads back as non-zero, so no exact value is demanded.
    EXPECT_NE(value, 0);
}

TEST(WSocket, DatagramsGoBothWaysWithTheirAddresses) {
    WSocket sender(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    WSocket receiver(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address = loopback();
    sender.bind(as_address(address), sizeof address);
    receiver.bind(as_address(address), sizeof address);
    // Two ephemeral ports were bound, so each side's real address is read back for addressing and
    // comparison.
    sockaddr_in to = bound_address(receiver);
    const sockaddr_in sender_address = bound_address(sender);

    char buffer[16] = {};
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // Nothing waiting: the raw variants hand back the system's answer.
    EXPECT_FALSE(receiver.is_readable());
    // MSG_DONTWAIT is needed because the socket blocks by default; without it an empty queue would
    // hang the test.
    EXPECT_EQ(receiver.recvfrom_raw(buffer, sizeof buffer, MSG_DONTWAIT, as_address(from), &length),
              -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(receiver.recv_raw(buffer, sizeof buffer, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);

    EXPECT_EQ(sender.sendto("ping", 4, 0, as_address(to), sizeof to), 4);
    ASSERT_TRUE(receiver.wait_readable(5000));
    EXPECT_EQ(receiver.recvfrom(buffer, sizeof buffer, 0, as_address(from), &length), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(length, sizeof from);
    EXPECT_EQ(from.sin_port, sender_address.sin_port);
    EXPECT_EQ(from.sin_addr.s_addr, sender_address.sin_addr.s_addr);

    // The reply uses the address that recvfrom filled in, which proves it is usable and not merely
    // equal field by field.
    EXPECT_EQ(receiver.sendto("pong!", 5, 0, as_address(from), length), 5);
    ASSERT_TRUE(sender.wait_readable(5000));
    length = sizeof from;
    EXPECT_EQ(sender.recvfrom_raw(buffer, sizeof buffer, 0, as_address(from), &length), 5);
    EXPECT_EQ(std::string(buffer, 5), "pong!");
    EXPECT_EQ(from.sin_port, to.sin_port);
}

TEST(WSocket, AcceptAndCloseTakesThePendingConnectionAndKeepsNoDescriptor) {
    WSocket listener(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = loopback();
    listener.bind(as_address(address), sizeof address);
    listener.listen(1);
    address = bound_address(listener);
    WSocket client(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    client.connect(as_address(address), sizeof address);

    const size_t before = pelkqelta::test::open_descriptor_count();
    listener.accept_and_close();
    EXPECT_EQ(pelkqelta::test::open_descriptor_count(), before);
    char byte = 0;
    ASSERT_TRUE(client.wait_readable(5000));
    EXPECT_EQ(client.recv(&byte, 1, 0), 0);
    EXPECT_FALSE(listener.is_readable());
}

TEST(WSocket, RawVariantsReturnMinusOneAndLeaveErrno) {
    // Neither listening nor connected: accepting gives EINVAL, while both receives give ENOTCONN.
    WSocket unconnected(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    char buffer[4];
    struct Case {
        const char* name;
        // The raw calls may return different integer types; widening each to long lets one
        // function type hold them.
        std::function<long()> call;
        int error;
    };
    const Case cases[] = {
        {"accept_raw", [&] { return long{unconnected.accept_raw(nullptr, nullptr)}; }, EINVAL},
        {"recv_raw", [&] { return long{unconnected.recv_raw(buffer, 4, 0)}; }, ENOTCONN},
        {"recvfrom_raw",
         [&] { return long{unconnected.recvfrom_raw(buffer, 4, 0, nullptr, nullptr)}; }, ENOTCONN},
    };
    for (const Case& c : cases) {
        // Cleared so that a value left by an earlier call cannot pass for this one's error.
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name << ": " << std::strerror(errno);
    }
}

// Each throwing operation, made to fail, throws the failure form with its own label.
TEST(WSocket, EveryFailureCarriesItsLabelAndTheSystemsMessage) {
    char buffer[4] = {};
    sockaddr_in address = loopback();
    struct Case {
        const char* label;
        std::function<void()> call;
        int error;
    };
    // Each case builds its own failing situation inside the call. Labels repeat where operations
    // share one: both accepting operations report "accept", and the readiness tests and waits
    // report "select".
    const Case cases[] = {
        {"socket", [] { WSocket(12345, SOCK_STREAM, 0); }, EAFNOSUPPORT},
        {"socket",
         [] {
             // Out of descriptors: the soft limit is lowered below every free number. The
             // undefined-behaviour sanitizer needs descriptors for its first check of an error
             // category's type, so that check is made before.
             EXPECT_FALSE(std::error_code(EMFILE, std::generic_category()).message().empty());
             rlimit saved{};
             ::getrlimit(RLIMIT_NOFILE, &saved);
             rlimit none = saved;
             // Only the soft limit drops. The hard limit is kept, so the old soft limit can be
             // restored without extra privileges.
             none.rlim_cur = 0;
             ::setrlimit(RLIMIT_NOFILE, &none);
             // The constructor below is expected to throw, so a destructor puts the limit back
             // during unwinding, before the exception is examined.
             struct Restore {
                 rlimit limit;
                 ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
             } restore{saved};
             WSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
         },
         EMFILE},
        {"bind",
         [&] {
             WSocket socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             socket.bind(as_address(address), sizeof address);
             // The second bind fails because the socket already has an address. Both ask for port
             // 0, so the error cannot be a port in use.
             socket.bind(as_address(address), sizeof address);
         },
         EINVAL},
        {"listen",
         [] {
             // Datagram sockets have no connections to queue, so listening is refused whatever the
             // backlog.
             WSocket datagrams(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
             datagrams.listen(1);
         },
         EOPNOTSUPP},
        {"accept",
         [] {
             WSocket unlistening(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             unlistening.accept(nullptr, nullptr);
         },
         EINVAL},
        {"accept",
         [] {
             WSocket unlistening(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             unlistening.accept_and_close();
         },
         EINVAL},
        {"connect",
         [&] {
             // A bound port with no listener refuses; holding it keeps anyone else off it.
             WSocket holder(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             holder.bind(as_address(address), sizeof address);
             sockaddr_in refused = bound_address(holder);
             WSocket socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             socket.connect(as_address(refused), sizeof refused);
         },
         ECONNREFUSED},
        {"send",
         [&] {
             WSocket unconnected(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             // Sending on a stream that was never connected also raises SIGPIPE, which would end
             // the process; MSG_NOSIGNAL leaves only the EPIPE result.
             unconnected.send(buffer, 1, MSG_NOSIGNAL);
         },
         EPIPE},
        {"sendto",
         [&] {
             WSocket datagrams(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
             // An address length of 3 is too short for a sockaddr_in, so the call fails before any
             // datagram is sent.
             datagrams.sendto(buffer, 1, 0, as_address(address), 3);
         },
         EINVAL},
        {"recv",
         [&] {
             WSocket unconnected(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             unconnected.recv(buffer, 4, 0);
         },
         ENOTCONN},
        {"recvfrom",
         [&] {
             WSocket unconnected(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             unconnected.recvfrom(buffer, 4, 0, nullptr, nullptr);
         },
         ENOTCONN},
        {"getsockname",
         [] {
             // A pipe end is an open descriptor but no socket, which gives ENOTSOCK where a closed
             // number would give EBADF. Both ends are wrapped so that both get closed.
             int ends[2];
             ASSERT_EQ(::pipe(ends), 0);
             const WSocket writer(ends[1]);
             WSocket reader(ends[0]);
             sockaddr_in where{};
             socklen_t length = sizeof where;
             reader.getsockname(as_address(where), &length);
         },
         ENOTSOCK},
        {"getsockopt",
         [&] {
             WSocket socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             socklen_t length = sizeof buffer;
             socket.getsockopt(SOL_SOCKET, 12345, buffer, &length);
         },
         ENOPROTOOPT},
        {"setsockopt",
         [&] {
             WSocket socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             socket.setsockopt(SOL_SOCKET, 12345, buffer, sizeof buffer);
         },
         ENOPROTOOPT},
        {"select",
         [] {
             WSocket socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             // A negative wait is an error here and does not mean "wait for ever", as it would for
             // poll.
             socket.wait_readable(-1);
         },
         EINVAL},
        {"select",
         [] {
             WSocket socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             // Unlike -1, this span holds a whole second as well as a remainder, and must fail in
             // the same way.
             socket.wait_readable(-1500);
         },
         EINVAL},
        {"select", [] { WSocket(closed_descriptor()).is_readable(); }, EBADF},
        {"select", [] { WSocket(closed_descriptor()).wait_readable(10); }, EBADF},
        {"select", [] { WSocket(closed_descriptor()).is_writable(); }, EBADF},
        {"select", [] { WSocket(closed_descriptor()).has_exceptional_condition(); }, EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " / " + std::strerror(c.error));
        expect_failure_form(c.call, c.label, c.error);
    }
}

// A signal that arrives while a call blocks interrupts it (the handler is installed without
// SA_RESTART). Only accept_and_close takes that quietly; everything else reports EINTR.
class Interrupted : public ::testing::Test {
  protected:
    void SetUp() override {
        struct sigaction action {};
        // The handler does nothing but has to exist: the default action of SIGUSR1 ends the
        // process, and an ignored signal would not interrupt a call.
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    }
    void TearDown() override { ::sigaction(SIGUSR1, &previous, nullptr); }

    // Runs `call` while another thread keeps signalling this one until the call has returned.
    void while_signalled(const std::function<void()>& call) {
        std::atomic<bool> done{false};
        // Taken here, in the thread that will block; inside the lambda it would name the
        // signalling thread.
        const pthread_t target = ::pthread_self();
        std::thread signaller([&] {
            while (!done) {
                ::pthread_kill(target, SIGUSR1);
                // One signal could arrive before the call has begun to block, so they repeat every
                // 5 ms until the call is over.
                std::this_thread::sleep_for(5ms);
            }
        });
        // Ends the signaller when the call returns and also when it throws, since destroying a
        // thread that is still joinable terminates the program.
        struct Stop {
            std::atomic<bool>& flag;
            std::thread& thread;
            ~Stop() {
                // The flag has to be set before the join, or the loop would never end and the join
                // would wait for ever.
                flag = true;
                thread.join();
            }
        } stop{done, signaller};
        call();
    }

    struct sigaction previous {};
};

TEST_F(Interrupted, AcceptAndCloseReturnsQuietlyWhileOtherCallsReportEintr) {
    // The constructor has already accepted the only connection, so the listener's queue is empty
    // and a further accept blocks.
    TcpConnection tcp;
    char byte = 0;
    while_signalled([&] { EXPECT_NO_THROW(tcp.listener.accept_and_close()); });
    EXPECT_FALSE(tcp.listener.is_readable());

    struct Case {
        const char* label;
        std::function<void()> call;
    };
    // Nothing is pending for any of these, so each blocks until a signal ends it. The 20 second
    // wait is far longer than the signal interval.
    const Case cases[] = {
        {"accept", [&] { tcp.listener.accept(nullptr, nullptr); }},
        {"recv", [&] { tcp.client.recv(&byte, 1, 0); }},
        {"select", [&] { tcp.client.wait_readable(20000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        while_signalled([&] { expect_failure_form(c.call, c.label, EINTR); });
    }
}

// The readiness tests give the same answers for a descriptor below 1024 and for one above it,
// where an fd_set could not hold it.
class Readiness : public ::testing::TestWithParam<bool> {
  protected:
    // For the high variant the server's end is duplicated to 2000 or above before its wrapper is
    // replaced. The duplicate keeps the connection open when the low original closes.
    void SetUp() override {
        if (GetParam()) {
            allow_descriptors_up_to(2100);
            const int high = ::fcntl(tcp.server->descriptor(), F_DUPFD, 2000);
            ASSERT_GE(high, 2000) << std::strerror(errno);
            tcp.server = std::make_unique<WSocket>(high);
        }
        socket = tcp.server.get();
    }

    TcpConnection tcp;
    // Borrowed from tcp.server, and set only after a possible replacement, which would leave an
    // earlier pointer dangling.
    WSocket* socket = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Descriptor, Readiness, ::testing::Values(false, true),
                         [](const auto& placement) {
                             // The parameter becomes part of the test name, so a failure shows
                             // which descriptor range it came from.
                             return placement.param ? "Above1024" : "Below1024";
                         });

TEST_P(Readiness, WaitRunsOutWhenNothingArrives) {
    EXPECT_FALSE(socket->wait_readable(0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket->wait_readable(30));
    // Only a lower bound is checked: the wait must not end early, but a busy machine may stretch
    // it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST_P(Readiness, WaitEndsWhenDataArrives) {
    // The delay lets the wait begin before the byte arrives. If the sender is quicker, the result
    // is the same.
    std::thread late_sender([&] {
        std::this_thread::sleep_for(20ms);
        tcp.client.send("x", 1, 0);
    });
    EXPECT_TRUE(socket->wait_readable(20000));
    late_sender.join();
    // Waiting does not consume the byte, so a second wait with no time allowed still finds it.
    EXPECT_TRUE(socket->wait_readable(0));
}

TEST_P(Readiness, WaitEndsWhenThePeerCloses) {
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        ::shutdown(tcp.client.descriptor(), SHUT_RDWR);
    });
    // The longest wait there is still ends with the event.
    EXPECT_TRUE(socket->wait_readable(std::numeric_limits<int64_t>::max()));
    closer.join();
    char byte = 0;
    // The readiness came from the end of the stream, so the receive returns 0 bytes instead of
    // blocking.
    EXPECT_EQ(socket->recv(&byte, 1, 0), 0);
}

namespace {

// The three answers are kept together so that a state can be compared as a whole, with the
// defaulted comparison covering each field.
struct Answers {
    bool readable, writable, exceptional;
    bool operator==(const Answers&) const = default;
};

// Lets a failed comparison print the answers by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const Answers& answers) {
    return out << "readable " << answers.readable << ", writable " << answers.writable
               << ", exceptional " << answers.exceptional;
}

// What select says about a descriptor below 1024 at this moment.
Answers select_answers(int fd) {
    // An fd_set has room only for numbers below 1024, so this must never be given the high copy.
    fd_set read_set, write_set, except_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&except_set);
    FD_SET(fd, &read_set);
    FD_SET(fd, &write_set);
    FD_SET(fd, &except_set);
    // A zero timeout makes select report the present state and return at once.
    timeval zero{0, 0};
    EXPECT_GE(::select(fd + 1, &read_set, &write_set, &except_set, &zero), 0);
    // Select has overwritten the sets, so a bit still present now means ready, no longer "asked
    // about".
    return {FD_ISSET(fd, &read_set) != 0, FD_ISSET(fd, &write_set) != 0,
            FD_ISSET(fd, &except_set) != 0};
}

Answers wsocket_answers(WSocket& socket) {
    return {socket.is_readable(), socket.is_writable(), socket.has_exceptional_condition()};
}

// A descriptor in a given state, with whatever keeps it in that state.
struct Scene {
    // A shared_ptr<void> remembers how to destroy what it was made from, so one type can hold a
    // connection, a socket or a pair of pipe ends.
    std::shared_ptr<void> keep;
    // Borrowed from keep: the number is valid only while the scene lives.
    int probe;
};

Scene tcp_scene(const std::function<void(TcpConnection&)>& prepare) {
    auto tcp = std::make_shared<TcpConnection>();
    // The connection is brought into its state first, and the server's end is then the one
    // examined.
    prepare(*tcp);
    return {tcp, tcp->server->descriptor()};
}

// Pipe ends, both held; `drop` (0 or 1) closes one of them.
Scene pipe_scene(int probe_end, int drop_end) {
    // The deleter closes whichever ends are still open. Both start at -1, so a failed pipe call
    // leaves it nothing to close.
    auto ends = std::shared_ptr<int[]>(new int[2]{-1, -1}, [](int* fds) {
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) ::close(fds[i]);
        delete[] fds;
    });
    EXPECT_EQ(::pipe(ends.get()), 0);
    if (drop_end >= 0) {
        ::close(ends[drop_end]);
        // Marks the end as closed. Otherwise the deleter would close the number again, and by then
        // it could belong to another descriptor.
        ends[drop_end] = -1;
    }
    return {ends, ends[probe_end]};
}

// Waits until select reports `expected` for the scene's descriptor (events on loopback take a
// moment to arrive).
void settle(const Scene& scene, const std::function<bool(const Answers&)>& expected) {
    // Polling is bounded by eventually; a timeout is recorded as a failure, but the scene is still
    // returned and compared.
    EXPECT_TRUE(eventually([&] { return expected(select_answers(scene.probe)); }));
}

} // namespace

// For every state, the answers match select's, on a copy of the descriptor below 1024 and on
// one above it.
TEST(ReadinessStates, AnswersAreSelectsBelowAndAbove1024) {
    // The limit must exceed 2000 for the high copies made below.
    allow_descriptors_up_to(2100);
    struct Case {
        const char* state;
        std::function<Scene()> make;
        Answers expected;
    };
    const Case cases[] = {
        {"idle connection", [] { return tcp_scene([](TcpConnection&) {}); }, {false, true, false}},
        {"data waiting",
         [] {
             Scene scene = tcp_scene([](TcpConnection& tcp) { tcp.client.send("x", 1, 0); });
             settle(scene, [](const Answers& a) { return a.readable; });
             return scene;
         },
         {true, true, false}},
        {"urgent data waiting",
         [] {
             // The single byte is sent as urgent data, which stays out of the normal stream: the
             // descriptor is exceptional but not readable.
             Scene scene = tcp_scene([](TcpConnection& tcp) { tcp.client.send("!", 1, MSG_OOB); });
             settle(scene, [](const Answers& a) { return a.exceptional; });
             return scene;
         },
         {false, true, true}},
        {"peer shut down",
         [] {
             Scene scene = tcp_scene(
                 [](TcpConnection& tcp) { ::shutdown(tcp.client.descriptor(), SHUT_RDWR); });
             settle(scene, [](const Answers& a) { return a.readable; });
             return scene;
         },
         {true, true, false}},
        {"reset by peer",
         [] {
             Scene scene = tcp_scene([](TcpConnection& tcp) {
                 // Lingering switched on with zero seconds makes the close abort the connection
                 // instead of ending it in order.
                 const linger abort_on_close{1, 0};
                 tcp.client.setsockopt(SOL_SOCKET, SO_LINGER, &abort_on_close,
                                       sizeof abort_on_close);
                 // Replacing the client's descriptor closes its socket, which resets the
                 // connection; the client object then owns the replacement.
                 const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                 ::dup2(placeholder, tcp.client.descriptor());
                 ::close(placeholder);
             });
             // A reset counts as readable because a receive would return at once, with an error in
             // place of data.
             settle(scene, [](const Answers& a) { return a.readable; });
             return scene;
         },
         {true, true, false}},
        {"send buffer full",
         [] {
             return tcp_scene([](TcpConnection& tcp) {
                 // A small send buffer limits how much must be written before the connection stops
                 // taking more.
                 const int small = 4096;
                 tcp.server->setsockopt(SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
                 const std::string block(4096, 'z');
                 // The client never reads, so the buffers fill. MSG_DONTWAIT then makes send
                 // return -1, which ends the loop where a blocking send would hang.
                 while (::send(tcp.server->descriptor(), block.data(), block.size(), MSG_DONTWAIT) >
                        0) {
                 }
             });
         },
         {false, false, false}},
        {"unconnected stream socket",
         [] {
             // Without a connection a read or write would fail at once and not block, so the
             // socket counts as ready for both.
             auto socket = std::make_shared<WSocket>(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             return Scene{socket, socket->descriptor()};
         },
         {true, true, false}},
        {"pipe, both ends open, write end", [] { return pipe_scene(1, -1); }, {false, true, false}},
        {"pipe read end, writer gone", [] { return pipe_scene(0, 1); }, {true, false, false}},
        {"pipe write end, reader gone", [] { return pipe_scene(1, 0); }, {true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // Held for the whole pass, because the peer or the other pipe end inside it keeps the
        // state unchanged.
        const Scene scene = c.make();
        const Answers by_select = select_answers(scene.probe);
        // The table is first checked against select itself, so a wrong expectation is not mistaken
        // for a fault in the wrapper.
        EXPECT_EQ(by_select, c.expected);
        // Duplicates refer to the same open socket or pipe, so both copies have the state of the
        // original. Each wrapper closes only its own copy.
        WSocket low(::dup(scene.probe));
        WSocket high(::fcntl(scene.probe, F_DUPFD, 2000));
        ASSERT_LT(low.descriptor(), 1024);
        ASSERT_GE(high.descriptor(), 2000);
        EXPECT_EQ(wsocket_answers(low), by_select);
        // With the number above 1024 the answers must not differ, although select could not be
        // asked about it directly.
        EXPECT_EQ(wsocket_answers(high), by_select);
    }
}
