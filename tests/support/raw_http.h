// SPDX-License-Identifier: MIT
// Plain TCP connections to the web server for tests that need to see the
// wire: several requests over one connection, connections held idle, a
// multipart stream read part by part, another loopback address as client.
#pragma once

#include <chrono>
#include <string>

namespace testing_support {

// A connected TCP socket to 127.0.0.1:port, its source bound to `from`
// ("" = any, e.g. "127.0.0.2"), with a receive buffer of that many bytes
// when receive_buffer > 0; closed with the object.
class RawConnection {
  public:
    RawConnection(int port, const std::string &from = "", int receive_buffer = 0);
    ~RawConnection();
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string &bytes);
    // Reads exactly n bytes (after what is buffered); false on end or time-out.
    bool read_exact(size_t n, std::string *out, std::chrono::milliseconds timeout);
    // Reads through the next "\r\n\r\n"; the text before it (without it) in *out.
    bool read_headers(std::string *out, std::chrono::milliseconds timeout);
    // A whole reply with a Content-Length: status line and headers, then body.
    bool read_reply(std::string *head, std::string *body, std::chrono::milliseconds timeout);
    // True while the server has neither closed nor reset the connection.
    bool open_on_server();

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buffered_;
};

// The value of a header in a reply head ("" when absent); names without case.
std::string head_value(const std::string &head, const std::string &name);
// The status code of a reply head's status line, or 0.
int head_status(const std::string &head);

}  // namespace testing_support
