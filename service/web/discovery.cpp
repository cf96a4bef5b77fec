// SPDX-License-Identifier: MIT
// WS-Discovery (2005/04, SOAP 1.2 over UDP) as ONVIF uses it. Probes are
// parsed with libxml2; a probe whose Types name no NetworkVideoTransmitter
// (or name nothing, which asks for every device) gets no answer.
#include "discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device_info.h"
#include "log.h"
#include "onvif_soap.h"
#include "settings.h"

namespace {

constexpr const char *kGroup = "239.255.255.250";
constexpr const char *kNsAddressing = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr const char *kNsDiscovery = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr const char *kNsNetworkVideo = "http://www.onvif.org/ver10/network/wsdl";
constexpr const char *kAnonymous = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
constexpr const char *kDiscoveryUrn = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
// A UDP payload over IPv4 is at most 65507 bytes, so a buffer of this size never cuts a datagram
// short.
constexpr size_t kMaxDatagram = 65536;

// Stays -1 until discovery_start has a bound socket, which makes send_to do nothing before then or
// after a failed bind. Atomic because the answering thread reads it while other threads may send.
std::atomic<int> discovery_fd{-1};
// True only once the group join has succeeded. It decides whether Hello and Bye are sent at all,
// so the two go out as a pair or not at all.
std::atomic<bool> discovery_multicast{false};
std::atomic<unsigned> message_number{0};

bool listens_everywhere() { return settings().rtsp_address == "0.0.0.0"; }

// Builds a random UUID: the fixed 4 marks version 4 and the fixed 8 the variant, and the masks
// keep each random part within its field's width. The result is 45 characters, well inside the
// buffer.
std::string new_message_id() {
    std::random_device rd;
    char id[64];
    std::snprintf(id, sizeof id, "urn:uuid:%08x-%04x-4%03x-8%03x-%08x%04x", rd(), rd() & 0xffff, rd() & 0xfff,
                  rd() & 0xfff, rd(), rd() & 0xffff);
    return id;
}

std::string scopes() {
    return "onvif://www.onvif.org/Profile/Streaming onvif://www.onvif.org/type/video_encoder "
           "onvif://www.onvif.org/name/visiond_" +
           rk_info_cpuid() + " onvif://www.onvif.org/hardware/smart_camera_module";
}

// The first IPv4 address of an interface that is up, one that is not the
// loopback first (a multicast Hello has no one peer to choose for).
std::string first_interface_address() {
    // The loopback address is only the fallback, returned when the list can't be read or no other
    // IPv4 interface is up.
    std::string found = "127.0.0.1";
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (struct ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP) ||
            (a->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text)) {
            found = text;
            break;
        }
    }
    freeifaddrs(list);
    return found;
}

// The device service's address as seen from `peer`: the local address the
// kernel would send from.
std::string xaddr_for(const struct sockaddr_in &peer) {
    // A configured address is used as it is, whoever asks; the peer matters only when listening on
    // every interface.
    std::string address = settings().rtsp_address;
    if (listens_everywhere()) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in local = {};
        socklen_t len = sizeof local;
        if (s >= 0 && connect(s, reinterpret_cast<const struct sockaddr *>(&peer), sizeof peer) == 0 &&
            getsockname(s, reinterpret_cast<struct sockaddr *>(&local), &len) == 0) {
            char text[INET_ADDRSTRLEN];
            if (local.sin_addr.s_addr != htonl(INADDR_ANY) && inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
                address = text;
        }
        if (s >= 0) close(s);
        if (address == "0.0.0.0") address = first_interface_address();
    }
    return "http://" + address + ":" + std::to_string(settings().http_port) + "/onvif/device_service";
}

// A message of WS-Discovery: its header, and a body the caller fills.
struct message_t {
    soap_reply_t soap;
    xmlNodePtr header;
    xmlNsPtr wsa, d, dn;
    message_t(const char *action, const std::string &relates_to, const char *to) {
        // The namespaces are declared on the envelope, so they are in scope for the header and for
        // whatever the caller adds to the body. "dn" is needed even though no element uses it:
        // describe() writes it as a prefix inside the text of Types, and a receiver can resolve it
        // only through this declaration.
        xmlNodePtr env = xmlDocGetRootElement(soap.doc_);
        wsa = xmlNewNs(env, BAD_CAST kNsAddressing, BAD_CAST "wsa");
        d = xmlNewNs(env, BAD_CAST kNsDiscovery, BAD_CAST "d");
        dn = xmlNewNs(env, BAD_CAST kNsNetworkVideo, BAD_CAST "dn");
        header = xmlNewNode(soap.ns(kNsEnvelope), BAD_CAST "Header");
        // SOAP wants Header ahead of Body, and the body exists already, so the header is inserted
        // before it rather than appended.
        xmlAddPrevSibling(soap.body(), header);
        soap.add(header, kNsAddressing, "MessageID", new_message_id());
        // Only an answer relates to something; Hello and Bye pass "" and leave the element out.
        if (!relates_to.empty()) soap.add(header, kNsAddressing, "RelatesTo", relates_to);
        soap.add(header, kNsAddressing, "To", to);
        soap.add(header, kNsAddressing, "Action", std::string(kNsDiscovery) + "/" + action);
        xmlNodePtr seq = soap.add(header, kNsDiscovery, "AppSequence");
        xmlSetProp(seq, BAD_CAST "InstanceId", BAD_CAST "1");
        // Incremented before use, so the first message carries 1. Atomic because the answering
        // thread and the callers of Hello and Bye draw from the same count.
        xmlSetProp(seq, BAD_CAST "MessageNumber", BAD_CAST std::to_string(++message_number).c_str());
    }
    // The endpoint's description: its id, types, scopes, addresses.
    void describe(xmlNodePtr parent, const std::string &xaddrs) const {
        soap.add(soap.add(parent, kNsAddressing, "EndpointReference"), kNsAddressing, "Address",
                 discovery_endpoint_id());
        // An empty address list means Bye: a leaving device is named by its endpoint alone.
        if (xaddrs.empty()) return;
        soap.add(parent, kNsDiscovery, "Types", "dn:NetworkVideoTransmitter");
        soap.add(parent, kNsDiscovery, "Scopes", scopes());
        soap.add(parent, kNsDiscovery, "XAddrs", xaddrs);
        soap.add(parent, kNsDiscovery, "MetadataVersion", "1");
    }
};

void send_to(const std::string &text, const struct sockaddr_in &to) {
    // Sends from the socket that receives the probes, so an answer's source port is the discovery
    // port. The result isn't checked; a lost datagram is not retried.
    int fd = discovery_fd.load();
    if (fd < 0) return;
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
}

struct sockaddr_in group_address() {
    struct sockaddr_in g = {};
    g.sin_family = AF_INET;
    g.sin_port = htons(static_cast<uint16_t>(settings().discovery_port));
    inet_pton(AF_INET, kGroup, &g.sin_addr);
    return g;
}

void send_hello() {
    message_t m("Hello", "", kDiscoveryUrn);
    struct sockaddr_in g = group_address();
    m.describe(m.soap.add(m.soap.body(), kNsDiscovery, "Hello"), xaddr_for(g));
    send_to(m.soap.text(), g);
}

// Matches by namespace URI, not by prefix, since each sender picks its own prefixes. Null, text
// nodes and elements without a namespace give false, so callers can pass any child node.
bool is(const xmlNode *n, const char *uri, const char *name) {
    return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
           std::strcmp(reinterpret_cast<const char *>(n->ns->href), uri) == 0 &&
           std::strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

// libxml2 allocates the text, so it is copied and freed here; the returned string stays valid
// after the document is gone.
std::string content(const xmlNode *n) {
    xmlChar *t = xmlNodeGetContent(n);
    std::string s = t ? reinterpret_cast<const char *>(t) : "";
    xmlFree(t);
    return s;
}

// True when the Types list (QNames, space-separated) asks for a
// NetworkVideoTransmitter, or asks for nothing in particular.
bool types_match(const xmlNode *types) {
    // A missing element, an empty one and one holding only blanks all ask for every device; the
    // last two end with `any` still false.
    if (!types) return true;
    const std::string list = content(types);
    size_t at = 0;
    bool any = false;
    while (at < list.size()) {
        size_t end = list.find_first_of(" \t\r\n", at);
        if (end == std::string::npos) end = list.size();
        if (end > at) {
            any = true;
            std::string qname = list.substr(at, end - at);
            size_t colon = qname.find(':');
            std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
            std::string local = colon == std::string::npos ? qname : qname.substr(colon + 1);
            // The prefix is looked up from the Types element outwards, so declarations on Probe or
            // Envelope count. For "x:NetworkVideoTransmitter" the prefix is "x", and the name
            // matches only if x is bound to the ONVIF network namespace; a name without a prefix
            // takes the default namespace.
            xmlNsPtr ns = xmlSearchNs(types->doc, const_cast<xmlNode *>(types),
                                      prefix.empty() ? nullptr : BAD_CAST prefix.c_str());
            if (local == "NetworkVideoTransmitter" && ns &&
                std::strcmp(reinterpret_cast<const char *>(ns->href), kNsNetworkVideo) == 0)
                return true;
        }
        at = end + 1;
    }
    return !any;
}

// The probe's MessageID when the datagram is a Probe this board matches;
// "" otherwise.
std::string matching_probe(const char *data, size_t size) {
    xmlDocPtr doc = xmlReadMemory(data, static_cast<int>(size), "probe.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return "";
    std::string id;
    const xmlNode *env = xmlDocGetRootElement(doc);
    // SOAP forbids a document type declaration, so a datagram carrying one is dropped, and with it
    // any entities it defines.
    if (!doc->intSubset && !doc->extSubset && is(env, kNsEnvelope, "Envelope")) {
        std::string message_id;
        const xmlNode *probe = nullptr;
        for (const xmlNode *c = env->children; c; c = c->next) {
            if (is(c, kNsEnvelope, "Header")) {
                for (const xmlNode *h = c->children; h; h = h->next)
                    if (is(h, kNsAddressing, "MessageID")) message_id = content(h);
            } else if (is(c, kNsEnvelope, "Body")) {
                for (const xmlNode *b = c->children; b; b = b->next)
                    if (is(b, kNsDiscovery, "Probe")) probe = b;
            }
        }
        // Judged after the loop, so the order of Header and Body doesn't matter. A probe without a
        // MessageID gets no answer, as there would be nothing for RelatesTo to name. If an element
        // is repeated, the last one counts.
        if (probe && !message_id.empty()) {
            const xmlNode *types = nullptr;
            for (const xmlNode *p = probe->children; p; p = p->next)
                if (is(p, kNsDiscovery, "Types")) types = p;
            if (types_match(types)) id = message_id;
        }
    }
    xmlFreeDoc(doc);
    return id;
}

// Runs on its own detached thread for the life of the process, handling one datagram at a time, so
// a single buffer is enough. Whatever isn't a matching probe is dropped silently.
void discovery_func() {
    std::vector<char> buf(kMaxDatagram);
    for (;;) {
        struct sockaddr_in peer = {};
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(discovery_fd.load(), buf.data(), buf.size(), 0, reinterpret_cast<struct sockaddr *>(&peer),
                             &len);
        if (n <= 0 || len != sizeof peer) continue;
        const std::string relates_to = matching_probe(buf.data(), static_cast<size_t>(n));
        if (relates_to.empty()) continue;
        message_t m("ProbeMatches", relates_to, kAnonymous);
        xmlNodePtr match = m.soap.add(m.soap.add(m.soap.body(), kNsDiscovery, "ProbeMatches"), kNsDiscovery,
                                      "ProbeMatch");
        // The address is worked out for this peer, so clients on different networks each get one
        // they can reach; the answer goes straight back to the sender, not to the group.
        m.describe(match, xaddr_for(peer));
        send_to(m.soap.text(), peer);
    }
}

}  // namespace

std::string discovery_endpoint_id() {
    // "visiond" and the 16 hex digits of the serial make the 32 of a UUID.
    std::string serial = rk_info_cpuid();
    // The cuts below need exactly 32 digits: 16 fixed and 16 from the serial. Serial
    // 0123456789abcdef gives urn:uuid:76697369-6f6e-6400-0123-456789abcdef. Hello, ProbeMatch and
    // Bye all carry this id, which lets a client tie them to one device.
    if (serial.size() != 16) serial = std::string(16, '0');
    const std::string hex = "766973696f6e6400" + serial;
    return "urn:uuid:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

void discovery_start() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    // Beside other WS-Discovery listeners of the host when multicast is in use.
    int on = 1;
    // Has to come before bind(), which is where the port conflict would be decided.
    if (listens_everywhere()) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(settings().discovery_port));
    inet_pton(AF_INET, settings().rtsp_address.c_str(), &addr.sin_addr);
    // Discovery is optional: on failure the descriptor stays -1 and no thread starts, while the
    // caller carries on.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        LOG("discovery_start", "discovery port %d unavailable: %s\n", settings().discovery_port, std::strerror(errno));
        close(fd);
        return;
    }
    // Multicast probes reach a board that listens on every interface; one
    // kept to an address (the simulated board's loopback) answers probes
    // sent straight to it.
    if (listens_everywhere()) {
        struct ip_mreq mreq = {};
        inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        // A failed join isn't fatal: probes sent straight to the board are still answered, only
        // Hello and Bye are left out.
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0)
            discovery_multicast = true;
        else
            LOG("discovery_start", "multicast group join fail: %s\n", std::strerror(errno));
    }
    // Must be set before send_hello() and the thread, as both take the socket from here.
    discovery_fd = fd;
    LOG("discovery_start", "WS-Discovery on %s:%d%s\n", settings().rtsp_address.c_str(), settings().discovery_port,
        discovery_multicast ? " and multicast" : "");
    if (discovery_multicast) send_hello();
    std::thread(discovery_func).detach();
}

void discovery_bye() {
    // Without multicast no Hello was sent, so there is nothing to take back.
    if (!discovery_multicast) return;
    message_t m("Bye", "", kDiscoveryUrn);
    m.describe(m.soap.add(m.soap.body(), kNsDiscovery, "Bye"), "");
    send_to(m.soap.text(), group_address());
}
