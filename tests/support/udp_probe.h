// SPDX-License-Identifier: MIT
// WS-Discovery in tests: UDP datagrams sent to a port and the answers
// gathered within a deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

// A UDP socket of the test's own (an ephemeral port, or `port` shared with
// others when given, joined to `group` when given).
class UdpSocket {
  public:
    explicit UdpSocket(int port = 0, const std::string &group = "");
    ~UdpSocket();
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;
    bool ok() const { return fd_ >= 0; }
    bool send_to(const std::string &address, int port, const std::string &datagram) const;
    // The datagrams that arrive until `timeout` (scaled) passes or `until`
    // is found in one of them.
    std::vector<std::string> receive(std::chrono::milliseconds timeout, const std::string &until = "") const;

  private:
    int fd_ = -1;
};

// A WS-Discovery Probe with this MessageID; `types` goes into d:Types as it
// is (empty: no Types element).
std::string discovery_probe(const std::string &message_id, const std::string &types);

}  // namespace testing_support
