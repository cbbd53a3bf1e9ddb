/*
 * Binds to a port that the kernel picks, hands out URLs that point to it, and tells afterwards
 * whether a connection is waiting. A test passes on `url`, runs the parsing, then asks
 * `was_connected`.
 */
#pragma once
// A listening TCP socket on 127.0.0.1 that reports whether anybody connected: shows that parsing outside
// documents fetches nothing they name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace hspex_test {

class local_listener {
public:
    local_listener() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        // The port was left 0 for bind, so the chosen one can be read back only now.
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~local_listener() { ::close(fd); }
    local_listener(local_listener const&) = delete;
    local_listener& operator=(local_listener const&) = delete;

    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    bool was_connected() const {
        // The socket is non-blocking, so an empty queue gives -1 at once. Each call takes one
        // waiting connection out: a single connection gives true only once.
        int const client = ::accept(fd, nullptr, nullptr);
        if (client < 0) return false;
        ::close(client);
        return true;
    }

private:
    int fd;
    int port = 0;
};

}  // namespace hspex_test
