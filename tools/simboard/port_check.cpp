// SPDX-License-Identifier: MIT
#include "port_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
sockaddr_in address(in_addr_t host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}
}  // namespace

bool port_is_free(int port, std::string *error) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = std::string("cannot open a socket: ") + std::strerror(errno);
        return false;
    }
    // As the web server binds it: a port held only by closing connections is free.
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = address(INADDR_ANY, port);
    bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(s, 1) == 0;
    int err = errno;
    close(s);
    if (!ok) {
        *error = "port " + std::to_string(port) + " cannot be used: " + std::strerror(err);
        if (err == EADDRINUSE) *error += " (is another simboard or web server running on it?); choose another with --port";
    }
    return ok;
}

bool web_server_ready(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    timeval wait{0, 500000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in a = address(INADDR_LOOPBACK, port);
    // The server accepts connections a moment before its routes exist; the
    // last route it registers answers a request without a Host with 401
    // (404 before it is there) and touches nothing.
    static const char kProbe[] = "GET /system/chpasswd HTTP/1.0\r\n\r\n";
    char reply[32] = {0};
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              send(s, kProbe, sizeof kProbe - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kProbe - 1) &&
              recv(s, reply, sizeof reply - 1, MSG_WAITALL) > 12;
    close(s);
    return ok && std::strncmp(reply + 8, " 401", 4) == 0;
}
