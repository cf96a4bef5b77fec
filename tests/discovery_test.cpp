// SPDX-License-Identifier: MIT
// WS-Discovery sent straight to the board: a Probe for a
// NetworkVideoTransmitter (or for anything) gets a ProbeMatch naming the
// device service, the scopes and the board's stable endpoint id; a probe
// for another type, or a datagram that is no probe, gets nothing.
#include <gtest/gtest.h>

#include <string>

#include "shared_web_board.h"
#include "soap_xml.h"
#include "udp_probe.h"
#include "web_board.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class Discovery : public SharedWebBoard<Discovery> {
  protected:
    std::vector<std::string> probe(const std::string &id, const std::string &types,
                                   std::chrono::milliseconds wait = 10s) {
        UdpSocket s;
        EXPECT_TRUE(s.ok());
        EXPECT_TRUE(s.send_to("127.0.0.1", board().visiond().discovery_port(), discovery_probe(id, types)));
        return s.receive(wait, id);
    }
    std::string endpoint_for_serial() {
        const std::string serial = board().get("/info/cpuid").body;
        const std::string hex = "766973696f6e6400" + serial;
        return "urn:uuid:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
               hex.substr(16, 4) + "-" + hex.substr(20, 12);
    }
};

TEST_F(Discovery, ADirectedProbeFindsTheDeviceService) {
    ASSERT_TRUE(board().visiond().wait_err("WS-Discovery on", 10s));
    struct Case {
        const char *name, *types;
    };
    const Case cases[] = {{"NetworkVideoTransmitter", "dn:NetworkVideoTransmitter"},
                          {"among other types", "dn:NetworkVideoTransmitter tds:Device"},
                          {"any device", ""}};
    int n = 0;
    for (const Case &c : cases) {
        const std::string id = "urn:uuid:00000000-0000-4000-8000-00000000000" + std::to_string(n++);
        auto replies = probe(id, c.types);
        ASSERT_EQ(replies.size(), 1u) << c.name;
        SoapXml x(replies[0]);
        EXPECT_EQ(x.text("//wsa:RelatesTo"), id) << c.name;
        EXPECT_EQ(x.text("//wsa:Action"), "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches");
        EXPECT_EQ(x.text("//d:ProbeMatch/d:XAddrs"), board().visiond().base_url() + "/onvif/device_service");
        EXPECT_NE(x.text("//d:ProbeMatch/d:Scopes").find("onvif://www.onvif.org/Profile/Streaming"), std::string::npos);
        EXPECT_NE(x.text("//d:ProbeMatch/d:Scopes").find("onvif://www.onvif.org/hardware/"), std::string::npos);
        EXPECT_NE(x.text("//d:ProbeMatch/d:Scopes").find("onvif://www.onvif.org/name/"), std::string::npos);
        // Stable: made from the board's serial.
        EXPECT_EQ(x.text("//d:ProbeMatch/wsa:EndpointReference/wsa:Address"), endpoint_for_serial());
    }
}

TEST_F(Discovery, OtherProbesAndOtherDatagramsGetNoAnswer) {
    ASSERT_TRUE(board().visiond().wait_err("WS-Discovery on", 10s));
    // A type of another namespace (the probe's w: prefix) that shares the name.
    EXPECT_TRUE(probe("urn:uuid:1", "w:NetworkVideoTransmitter", 1s).empty());
    UdpSocket s;
    const std::string junk[] = {"not xml", "<a/>", discovery_probe("urn:uuid:2", "").substr(0, 200),
                                "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x \"y\">]>" + discovery_probe("urn:uuid:3", "").substr(38)};
    for (const std::string &j : junk) ASSERT_TRUE(s.send_to("127.0.0.1", board().visiond().discovery_port(), j));
    auto answers = s.receive(1s);
    EXPECT_TRUE(answers.empty()) << answers[0];
    // Still answering.
    EXPECT_EQ(probe("urn:uuid:4", "dn:NetworkVideoTransmitter").size(), 1u);
}

}  // namespace
