// SPDX-License-Identifier: MIT
#include "udp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wait.h"

namespace testing_support {

// Sends and receives UDP datagrams for discovery tests and builds the probe message they send. The
// constructor makes either a client socket on a loopback port the kernel picks, or a listener on a
// given port, joined to a multicast group if one is named. Any failure leaves fd_ at -1. receive()
// gathers datagrams until its time is up or an awaited text appears.
UdpSocket::UdpSocket(int port, const std::string &group) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return;
    int on = 1;
    // Must come before bind(); it lets this socket share a multicast port with another that also
    // sets the option.
    if (port) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(port ? INADDR_ANY : INADDR_LOOPBACK);
    // Bound to loopback, the socket would not get datagrams addressed to the group.
    if (!group.empty()) a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool good = bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    if (good && !group.empty()) {
        struct ip_mreq m = {};
        inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr);
        // No interface is named, so the kernel chooses the one to join on.
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        good = setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
    if (!good) {
        close(fd_);
        fd_ = -1;
    }
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) close(fd_);
}

bool UdpSocket::send_to(const std::string &address, int port, const std::string &datagram) const {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton() takes only a numeric address, so a host name such as "localhost" gives false.
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
    return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr *>(&a), sizeof a) ==
           static_cast<ssize_t>(datagram.size());
}

// With an empty `until` the call lasts the full scaled timeout, which suits a check that nothing
// comes. Otherwise it ends with the first datagram containing the text, and that one is the last
// in the result.
std::vector<std::string> UdpSocket::receive(std::chrono::milliseconds timeout, const std::string &until) const {
    std::vector<std::string> got;
    const auto due = std::chrono::steady_clock::now() + scaled(timeout);
    // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    std::string buf(65536, '\0');
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd p = {fd_, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the time left decides
        // whether to go on.
        if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
        ssize_t n = recv(fd_, &buf[0], buf.size(), 0);
        if (n <= 0) continue;
        got.emplace_back(buf.data(), static_cast<size_t>(n));
        if (!until.empty() && got.back().find(until) != std::string::npos) break;
    }
    return got;
}

// Both arguments go into the XML unescaped, so they must be valid there as they stand. The dn
// prefix is declared for use inside `types`; with empty `types` the whole element is left out.
std::string discovery_probe(const std::string &message_id, const std::string &types) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
           " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
           " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
           "<e:Header><w:MessageID>" +
           message_id +
           "</w:MessageID><w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
           "<w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>"
           "</e:Header><e:Body><d:Probe>" +
           (types.empty() ? "" : "<d:Types>" + types + "</d:Types>") + "</d:Probe></e:Body></e:Envelope>";
}

}  // namespace testing_support
