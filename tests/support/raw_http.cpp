// SPDX-License-Identifier: MIT
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace testing_support {

// Speaks HTTP over a bare loopback socket, leaving the test in charge of every byte sent. The read
// methods share buffered_: fill() appends whatever one recv() returns, and read_exact() and
// read_headers() cut their part off the front, so bytes past one reply stay for the next call. A
// failed constructor leaves fd_ at -1, which is what ok() tests.
RawConnection::RawConnection(int port, const std::string &from, int receive_buffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Set before connect(), because the TCP window scale is settled in the handshake.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (!from.empty()) {
        sockaddr_in src{};
        // sin_port stays 0, so the kernel picks the source port and only the address is fixed.
        src.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &src.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) {
            close(fd);
            return;
        }
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) close(fd_);
}

bool RawConnection::send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Takes a point in time rather than a duration, so a caller's repeated calls share one time limit
// however many pieces the data comes in.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
}

bool RawConnection::read_exact(size_t n, std::string *out, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // On a time-out nothing is removed: the bytes that did arrive remain in buffered_ for a later
    // read.
    while (buffered_.size() < n)
        if (!fill(deadline)) return false;
    *out = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return true;
}

bool RawConnection::read_headers(std::string *out, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(deadline)) return false;
    *out = buffered_.substr(0, end);
    // The 4 is the length of the blank-line separator; what follows it is the start of the body.
    buffered_.erase(0, end + 4);
    return true;
}

bool RawConnection::read_reply(std::string *head, std::string *body, std::chrono::milliseconds timeout) {
    if (!read_headers(head, timeout)) return false;
    std::string length = head_value(*head, "Content-Length");
    if (length.empty()) return false;
    // The body gets the full timeout again, so the whole call may take up to twice that long.
    return read_exact(std::strtoul(length.c_str(), nullptr, 10), body, timeout);
}

bool RawConnection::open_on_server() {
    char c;
    // MSG_PEEK leaves the byte for the next read. A result of 0 means the server closed; EAGAIN
    // means an open connection with nothing to read.
    ssize_t n = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

std::string head_value(const std::string &head, const std::string &name) {
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        // Matching starts after a line break and needs the colon, so the status line is skipped
        // and "Length" does not match "Content-Length".
        if (head.size() > pos + name.size() && strncasecmp(head.c_str() + pos, name.c_str(), name.size()) == 0 &&
            head[pos + name.size()] == ':') {
            size_t start = head.find_first_not_of(' ', pos + name.size() + 1);
            size_t end = head.find("\r\n", pos);
            if (start == std::string::npos) return "";
            return head.substr(start, (end == std::string::npos ? head.size() : end) - start);
        }
    }
    return "";
}

int head_status(const std::string &head) {
    if (head.compare(0, 5, "HTTP/") != 0) return 0;
    size_t sp = head.find(' ');
    // In "HTTP/1.1 404 Not Found" the first space is at 8, and atoi reads 404 and stops at the
    // next space.
    return sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
}

}  // namespace testing_support
