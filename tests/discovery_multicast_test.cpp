// SPDX-License-Identifier: MIT
// WS-Discovery over multicast, in a network namespace of the test's own
// (so that nothing outside sees its datagrams): the board, listening on
// every interface there, says Hello when it starts, answers a Probe sent
// to 239.255.255.250, and says Bye before a reboot. Its own binary: the
// namespace is the whole process's.
#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "soap_xml.h"
#include "udp_probe.h"
#include "web_board.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr const char *kGroup = "239.255.255.250";

TEST(DiscoveryMulticast, HelloProbeAndByeInANetworkNamespace) {
    if (unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "no network namespace of the test's own (needs root): " << std::strerror(errno);
    ASSERT_EQ(run_shell("ip link set lo up && ip route add 224.0.0.0/4 dev lo"), 0);
    const int port = free_port();
    UdpSocket listener(port, kGroup);
    ASSERT_TRUE(listener.ok());

    WebBoard board;
    board.start({{"VISIOND_LISTEN_ADDRESS", "0.0.0.0"}, {"VISIOND_DISCOVERY_PORT", std::to_string(port)}});
    const std::string device_service = board.visiond().base_url() + "/onvif/device_service";
    auto hello = listener.receive(10s, "discovery/Hello");
    ASSERT_FALSE(hello.empty()) << board.visiond().err();
    SoapXml h(hello.back());
    EXPECT_EQ(h.text("//wsa:Action"), "http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello");
    EXPECT_EQ(h.text("//d:Hello/d:XAddrs"), device_service);
    const std::string endpoint = h.text("//d:Hello/wsa:EndpointReference/wsa:Address");
    EXPECT_EQ(endpoint.rfind("urn:uuid:", 0), 0u) << endpoint;

    UdpSocket prober;
    const std::string id = "urn:uuid:6d756c74-6963-4173-8000-000000000001";
    ASSERT_TRUE(prober.send_to(kGroup, port, discovery_probe(id, "dn:NetworkVideoTransmitter")));
    auto match = prober.receive(10s, id);
    ASSERT_EQ(match.size(), 1u);
    SoapXml m(match[0]);
    EXPECT_EQ(m.text("//wsa:RelatesTo"), id);
    EXPECT_EQ(m.text("//d:ProbeMatch/d:XAddrs"), device_service);
    EXPECT_EQ(m.text("//d:ProbeMatch/wsa:EndpointReference/wsa:Address"), endpoint);

    board.post("/system/reboot", "");
    auto bye = listener.receive(10s, "discovery/Bye");
    ASSERT_FALSE(bye.empty());
    EXPECT_EQ(SoapXml(bye.back()).text("//d:Bye/wsa:EndpointReference/wsa:Address"), endpoint);
}

}  // namespace
