// A small HTTP/1.1 server on 127.0.0.1, at a port the system chooses, for the
// player's streaming tests: each path answers as its route says, well or with one
// of the faults a real server shows. Nothing but loopback is ever reached.
//
// Bounds: at most kMaxConnections connections open at once (more are closed at
// once), and as many as asked for over its life: a connection's thread is joined
// once it has ended; every wait inside lasts at most 50 ms before it looks at the
// stop flag, so the destructor ends every connection and returns within about that.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace GStreamerTest {

class HttpServer {
  public:
    static constexpr std::size_t kMaxConnections = 64;

    struct Route {
        int status = 200;
        std::string contentType = "audio/x-wav";
        std::string body{};
        bool silent = false;                      // read the request, never answer
        std::optional<std::size_t> dropAfter{};   // close after this many body bytes
        std::optional<std::size_t> stallAfter{};  // send nothing after this many body bytes
        std::optional<std::size_t> holdAfter{};   // wait after this many until release()
        std::size_t bytesPerSecond = 0;           // 0: as fast as the socket takes
        bool withLength = true;                   // send Content-Length
        // After the body, its bytes from `repeatFrom` on again and again, with no
        // Content-Length: a stream with no end.
        std::optional<std::size_t> repeatFrom{};
        std::string location{};  // a Location header, for a redirect's status
    };

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void route(const std::string& path, Route route);
    std::uint16_t port() const noexcept { return port_; }
    std::string url(const std::string& path) const;
    // The User-Agent of the last request ("" before one).
    std::string lastUserAgent() const;
    // How many requests for `path` have arrived.
    std::size_t requests(const std::string& path) const;
    // Waits until `path` has had `count` requests, at most `timeout`.
    bool waitForRequests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds timeout) const;

    // Body bytes sent for `path` in all, and a wait for at least `count` of them.
    std::size_t bytesSent(const std::string& path) const;
    bool waitForBytes(const std::string& path, std::size_t count,
                      std::chrono::milliseconds timeout) const;

    // Sent on every connection as soon as it is accepted, before the request is
    // read, and the connection closed: for a client that expects TLS.
    void greetWith(std::string bytes);

    // Lets the responses for `path` that wait at their holdAfter go on, and those
    // that come later pass it.
    void release(const std::string& path);

    // When a route's dropAfter last closed a connection early.
    std::chrono::steady_clock::time_point lastDrop() const;

    // A loopback port that nothing listens on (bound, then closed).
    static std::uint16_t refusingPort();

  private:
    void acceptLoop();
    void serve(int socket);
    // Waits up to 50 ms or until stopped; false once stopped.
    bool pause(std::chrono::milliseconds wait);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::chrono::steady_clock::rep> lastDrop_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Route> routes_;
    std::map<std::string, std::size_t> requests_;
    std::map<std::string, std::size_t> bytes_;
    std::string greeting_;
    std::set<std::string> released_;
    std::string userAgent_;
    // Each connection's thread, and whether it has ended (then the acceptor joins it).
    struct Connection {
        std::atomic<bool> done{false};
        std::thread thread;
    };
    std::list<Connection> connections_;  // the acceptor's only
    std::thread acceptor_;
};

// The bytes of a file, for a route's body.
std::string readFile(const std::string& file);

}  // namespace GStreamerTest
