/*
 * Serves scripted responses over loopback, with one thread for each connection and at most one
 * request on it. The acceptor thread polls the listener, joins threads that have ended and starts
 * new ones; each of those reads a request, copies its route and sends header and body in slices,
 * cutting, pacing or holding as the route says. mutex_ guards the routes, the counters, the
 * greeting and the released paths, while changed_ wakes waits on the counters, on a release and on
 * the stop. A route has to be set before its request arrives, since a response works from its own
 * copy.
 */
#include "HttpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace GStreamerTest {
namespace {

using namespace std::chrono_literals;
constexpr auto kSlice = 50ms;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::uint16_t boundPort(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("getsockname failed");
    return ntohs(address.sin_port);
}

const char* reasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        default:
            return "Error";
    }
}

}  // namespace

std::string readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

HttpServer::HttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(0);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("the test's HTTP server cannot listen on 127.0.0.1");
    port_ = boundPort(listener_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
    // The flag goes first so that the loops end, and the listener is closed last, when nothing
    // polls it any more.
    stop_.store(true);
    changed_.notify_all();
    acceptor_.join();
    // The acceptor has ended: nothing adds to connections_ any more.
    for (auto& connection : connections_)
        connection.thread.join();
    ::close(listener_);
}

std::uint16_t HttpServer::refusingPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(0);
    if (probe < 0 || ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address))
        throw std::runtime_error("cannot bind a loopback port");
    const std::uint16_t port = boundPort(probe);
    ::close(probe);
    return port;
}

void HttpServer::route(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

std::string HttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::size_t HttpServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = requests_.find(path);
    return found == requests_.end() ? 0 : found->second;
}

bool HttpServer::waitForRequests(const std::string& path, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        const auto found = requests_.find(path);
        return found != requests_.end() && found->second >= count;
    });
}

std::string HttpServer::lastUserAgent() const {
    std::lock_guard lock(mutex_);
    return userAgent_;
}

std::size_t HttpServer::bytesSent(const std::string& path) const {
    std::lock_guard lock(mutex_);
    // Counts what the kernel took from serve(), so the client may have read less.
    const auto found = bytes_.find(path);
    return found == bytes_.end() ? 0 : found->second;
}

bool HttpServer::waitForBytes(const std::string& path, std::size_t count,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        const auto found = bytes_.find(path);
        return found != bytes_.end() && found->second >= count;
    });
}

void HttpServer::greetWith(std::string bytes) {
    std::lock_guard lock(mutex_);
    greeting_ = std::move(bytes);
}

void HttpServer::release(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        released_.insert(path);
    }
    changed_.notify_all();
}

bool HttpServer::pause(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // Only the stop ends this early: changed_ is also notified for every slice sent, and the
    // predicate sends those wake-ups back to waiting.
    changed_.wait_for(lock, std::min<std::chrono::milliseconds>(wait, kSlice),
                      [&] { return stop_.load(); });
    return !stop_.load();
}

void HttpServer::acceptLoop() {
    while (!stop_.load()) {
        pollfd ready{listener_, POLLIN, 0};
        // accept4 alone could block for good and never see stop_.
        if (::poll(&ready, 1, static_cast<int>(kSlice.count())) <= 0)
            continue;
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        // Ended connections no longer count against the bound.
        connections_.remove_if([](Connection& connection) {
            // Pairs with the release store at the thread's end. The join is then short, and must
            // come before the removal, since destroying a joinable std::thread ends the program.
            if (!connection.done.load(std::memory_order_acquire))
                return false;
            connection.thread.join();
            return true;
        });
        if (connections_.size() >= kMaxConnections) {
            ::close(socket);
            continue;
        }
        // A list never moves its elements, so the reference the thread keeps stays valid while
        // others come and go.
        auto& connection = connections_.emplace_back();
        connection.thread = std::thread([this, socket, &connection] {
            serve(socket);
            ::close(socket);
            // Has to be the last step: after it the acceptor may join the thread and destroy the
            // connection.
            connection.done.store(true, std::memory_order_release);
        });
    }
}

void HttpServer::serve(int socket) {
    std::string greeting;
    {
        std::lock_guard lock(mutex_);
        greeting = greeting_;
    }
    if (!greeting.empty()) {
        (void)::send(socket, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        ::shutdown(socket, SHUT_RDWR);
        return;
    }
    // The request line and headers, up to 16 KiB.
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        if (stop_.load())
            return;
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(kSlice.count())) <= 0)
            continue;
        char buffer[2048];
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0)
            return;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    const auto start = request.find(' ');
    const auto end = request.find(' ', start + 1);
    // "GET /a.wav HTTP/1.1" has spaces at 3 and 10, so the path is the 6 characters from 4. A
    // query stays part of it.
    const std::string path =
        start == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
    Route route;
    {
        std::lock_guard lock(mutex_);
        // Counted before the response starts, so waitForRequests can return while the body is
        // still to come.
        ++requests_[path];
        if (const auto agent = request.find("\r\nUser-Agent: "); agent != std::string::npos) {
            const auto from = agent + 14;
            userAgent_ = request.substr(from, request.find("\r\n", from) - from);
        }
        const auto found = routes_.find(path);
        route = found != routes_.end() ? found->second : Route{404, "text/plain", "no such song"};
    }
    changed_.notify_all();

    // Everything but a silent route sends its header; then the body, as told.
    const auto send = [&](const char* data, std::size_t size) {
        // The socket may take only part, so the rest is offered again. The poll's time limit keeps
        // a client that has stopped reading from holding up the stop.
        while (size > 0) {
            if (stop_.load())
                return false;
            pollfd ready{socket, POLLOUT, 0};
            if (::poll(&ready, 1, static_cast<int>(kSlice.count())) <= 0)
                continue;
            // MSG_NOSIGNAL turns writing to a client that has gone into an error; SIGPIPE would by
            // default end the whole test program.
            const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    };
    const auto holdUntilClosed = [&] {
        while (pause(kSlice)) {
            pollfd ready{socket, POLLIN, 0};
            char byte;
            // A readable socket that yields 0 bytes has been closed by the client; bytes it still
            // sends are read and dropped.
            if (::poll(&ready, 1, 0) > 0 && ::recv(socket, &byte, 1, MSG_DONTWAIT) == 0)
                return;  // the client went away
        }
    };
    if (route.silent) {
        holdUntilClosed();
        return;
    }
    std::string header = "HTTP/1.1 " + std::to_string(route.status) + " " + reasonOf(route.status) +
                         "\r\nContent-Type: " + route.contentType + "\r\n";
    if (!route.location.empty())
        header += "Location: " + route.location + "\r\n";
    // The full length is announced even when dropAfter or stallAfter will cut the body, so the
    // client can tell that it came up short.
    if (route.withLength && !route.repeatFrom)
        header += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
    header += "Connection: close\r\n\r\n";
    if (!send(header.data(), header.size()))
        return;
    // The smallest of body, drop and stall wins: 1000, 600 and 400 give 400.
    std::size_t limit = route.body.size();
    if (route.dropAfter)
        limit = std::min(limit, *route.dropAfter);
    if (route.stallAfter)
        limit = std::min(limit, *route.stallAfter);
    // Paced in slices of 50 ms when throttled, or of one byte at a time below
    // 20 bytes a second.
    const std::size_t slice =
        route.bytesPerSecond ? std::max<std::size_t>(route.bytesPerSecond / 20, 1) : 16384;
    // 44100 bytes a second give slices of 2205 and a wait of 1000 * 2205 / 44100 = 50 ms; 7 a
    // second give 1 byte and 142 ms.
    const auto wait = route.bytesPerSecond
                          ? std::chrono::milliseconds(1000 * slice / route.bytesPerSecond)
                          : std::chrono::milliseconds(0);
    const auto sent = [&](std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            bytes_[path] += size;
        }
        changed_.notify_all();
    };
    const auto rest = [&] {
        // pause() waits at most 50 ms, so 142 ms are spent as 50, 50 and 42, with a look at the
        // stop after each.
        for (auto left = wait; left > std::chrono::milliseconds(0); left -= kSlice)
            if (!pause(left))
                return false;
        return true;
    };
    const auto held = [&] {
        std::unique_lock lock(mutex_);
        // The destructor sets stop_ without the mutex, so its notify can fall between this test
        // and the wait; the time limit covers that.
        while (!stop_.load() && released_.count(path) == 0)
            changed_.wait_for(lock, kSlice);
        return !stop_.load();
    };
    // A repeatFrom at or past the body's end has nothing to repeat, and the body goes out once.
    const bool endless = route.repeatFrom && *route.repeatFrom < route.body.size();
    for (std::size_t at = 0; at < limit || endless;) {
        if (route.holdAfter && at == *route.holdAfter && !held())
            return;
        if (at >= limit)
            at = *route.repeatFrom;  // round again
        std::size_t size = std::min(slice, limit - at);
        // Ends a slice exactly at the hold, or the equality test above would be stepped over: with
        // a hold at 20000 and slices of 16384, the second is 3616 bytes.
        if (route.holdAfter && at < *route.holdAfter)
            size = std::min(size, *route.holdAfter - at);
        if (!send(route.body.data() + at, size))
            return;
        sent(size);
        at += size;
        if (route.bytesPerSecond && !rest())
            return;
    }
    // Stalls only if the stall cut the body and came before any drop: of 1000 bytes, stallAfter
    // 400 with dropAfter 600 keeps the connection open, and the other way round closes it.
    if (route.stallAfter && *route.stallAfter < route.body.size() &&
        (!route.dropAfter || *route.dropAfter > *route.stallAfter))
        holdUntilClosed();
    // Otherwise closing the socket ends the response, early when dropped.
    if (route.dropAfter && *route.dropAfter < route.body.size()) {
        ::shutdown(socket, SHUT_RDWR);
        // The atomic holds a plain number, so the clock's ticks are stored and lastDrop() turns
        // them back. Before a drop that gives the clock's epoch.
        lastDrop_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    }
}

std::chrono::steady_clock::time_point HttpServer::lastDrop() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastDrop_.load()));
}

}  // namespace GStreamerTest
