// SPDX-License-Identifier: MIT
// ONVIF Profile S, the part a video recorder needs to add the camera: the
// device service (/onvif/device_service) and the media service
// (/onvif/media_service), SOAP 1.2 over HTTP. The calls ONVIF allows before
// a login (GetSystemDateAndTime, GetCapabilities, GetServices) are open;
// every other call needs a login: the web's HTTP Digest, or a WS-Security
// UsernameToken checked against the sealed password (username_token.h). A
// board without its own secret keeps no sealed password, and a request that
// brings only a token gets the NotAuthorized fault naming HTTP Digest.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "civetweb.h"
#include "device_info.h"
#include "guards.h"
#include "onvif_soap.h"
#include "replies.h"
#include "request_body.h"
#include "result_document.h"
#include "settings.h"
#include "username_token.h"
#include "web_routes.h"

namespace {

// Answers ONVIF SOAP calls about the camera and its streams. Both handlers at the end pass their
// own operation table to handle_soap, which checks the request, reads and parses the body, finds
// the operation, asks for a login where the table demands one, and only then runs it. An operation
// adds elements to an empty soap_reply_t and sends nothing itself; send_soap writes the finished
// text. The replies are built from fixed values, the settings, the board's own state and the host
// name the client used, and no state is kept here between requests.
constexpr const char *kSoapType = "application/soap+xml; charset=utf-8";
constexpr const char *kManufacturer = "Brenvoli";
constexpr const char *kModel = "smart camera module";
// The tokens tie the replies together: a client takes one from a reply and looks for it in
// another. The source configuration inside the profile names kSourceToken, which GetVideoSources
// lists, and kEncoderToken stands both in the profile and in the list of encoder configurations.
constexpr const char *kProfileToken = "profile_1";
constexpr const char *kSourceToken = "video_source";
constexpr const char *kSourceConfigToken = "video_source_config";
constexpr const char *kEncoderToken = "video_encoder_config";
// One size serves the source, its bounds and the encoder, so the bounds cover the whole picture.
constexpr int kWidth = 640, kHeight = 480;
// The sensor mode's rate, what the profile offers. The program's own
// per-frame rate is no measure of it: on a loaded machine frames come in
// bursts, and one frame's rate can read twice the camera's.
constexpr int kSensorFps = 15;

// The text is made once, so the announced length and the bytes sent agree. The body is skipped
// when send_reply_head returns false, which it does for a HEAD request or a failed write. The
// returned status is the one intended, whether or not the writes went through.
int send_soap(struct mg_connection *conn, int status, const soap_reply_t &reply) {
    const std::string text = reply.text();
    if (send_reply_head(conn, status, kSoapType, static_cast<long long>(text.size())))
        mg_write(conn, text.data(), text.size());
    return status;
}

// Every fault leaves with HTTP status 400, a refused token login included; the subcode inside the
// fault tells them apart. Only the Digest guard answers in its own way.
int send_fault(struct mg_connection *conn, const soap_fault_t &f) {
    soap_reply_t reply;
    reply.fault(f);
    return send_soap(conn, 400, reply);
}

// The address the client used (the Host header) when it is a plain host
// and port, else the board's link address: the addresses in replies.
std::string request_host(struct mg_connection *conn) {
    const char *host = mg_get_header(conn, "Host");
    // The header comes from the client and is put into the addresses of the reply, so just
    // letters, digits and the signs of a host, a port or a bracketed IPv6 address may appear.
    // strspn counts the leading allowed characters; when that equals the whole length, no other
    // character is present. A port stays in the result: "cam:8080" is returned as it is.
    if (!host || !*host || std::strlen(host) > 255 ||
        std::strspn(host, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") != std::strlen(host))
        return settings().device_link_address;
    return host;
}

// For "cam:8080" the colon is at 3, so the first three characters remain; without a colon find
// gives npos and substr keeps the whole text. A bracketed IPv6 address is cut after its closing
// bracket instead, because the colons inside belong to the address.
std::string host_without_port(const std::string &host) {
    if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
    return host.substr(0, host.find(':'));
}

int camera_fps() { return kSensorFps; }

using op_fn = void (*)(struct mg_connection *, soap_reply_t &);

// ---- device service ----

void get_system_date_and_time(struct mg_connection *, soap_reply_t &r) {
    std::time_t now = std::time(nullptr);
    struct tm utc;
    // gmtime_r fills the caller's own struct, where gmtime would share one between the worker
    // threads.
    gmtime_r(&now, &utc);
    // add returns the element it made, so the inner call creates the response element and the
    // outer one puts SystemDateAndTime under it. The other operations nest their calls in the same
    // way.
    xmlNodePtr sdt = r.add(r.add(r.body(), kNsDevice, "GetSystemDateAndTimeResponse"), kNsDevice, "SystemDateAndTime");
    r.add(sdt, kNsSchema, "DateTimeType", "NTP");
    r.add(sdt, kNsSchema, "DaylightSavings", "false");
    r.add(r.add(sdt, kNsSchema, "TimeZone"), kNsSchema, "TZ", "UTC0");
    xmlNodePtr u = r.add(sdt, kNsSchema, "UTCDateTime");
    xmlNodePtr d = r.add(u, kNsSchema, "Date");
    // struct tm counts years from 1900 and months from 0, so 124 becomes 2024 and January becomes
    // 1; the day already starts at 1.
    r.add(d, kNsSchema, "Year", utc.tm_year + 1900);
    r.add(d, kNsSchema, "Month", utc.tm_mon + 1);
    r.add(d, kNsSchema, "Day", utc.tm_mday);
    xmlNodePtr t = r.add(u, kNsSchema, "Time");
    r.add(t, kNsSchema, "Hour", utc.tm_hour);
    r.add(t, kNsSchema, "Minute", utc.tm_min);
    r.add(t, kNsSchema, "Second", utc.tm_sec);
}

void get_capabilities(struct mg_connection *conn, soap_reply_t &r) {
    // The base is the host and port the client itself used, so the addresses it gets back lead
    // along the same way it came.
    const std::string base = "http://" + request_host(conn);
    xmlNodePtr caps = r.add(r.add(r.body(), kNsDevice, "GetCapabilitiesResponse"), kNsDevice, "Capabilities");
    r.add(r.add(caps, kNsSchema, "Device"), kNsSchema, "XAddr", base + "/onvif/device_service");
    xmlNodePtr media = r.add(caps, kNsSchema, "Media");
    r.add(media, kNsSchema, "XAddr", base + "/onvif/media_service");
    xmlNodePtr sc = r.add(media, kNsSchema, "StreamingCapabilities");
    r.add(sc, kNsSchema, "RTPMulticast", "false");
    r.add(sc, kNsSchema, "RTP_TCP", "true");
    r.add(sc, kNsSchema, "RTP_RTSP_TCP", "true");
}

void get_services(struct mg_connection *conn, soap_reply_t &r) {
    const std::string base = "http://" + request_host(conn);
    xmlNodePtr resp = r.add(r.body(), kNsDevice, "GetServicesResponse");
    // The paths must match those GetCapabilities gives, as a client may ask either operation for
    // the service addresses.
    const struct {
        const char *ns, *path;
    } services[] = {{kNsDevice, "/onvif/device_service"}, {kNsMedia, "/onvif/media_service"}};
    for (const auto &s : services) {
        xmlNodePtr svc = r.add(resp, kNsDevice, "Service");
        r.add(svc, kNsDevice, "Namespace", s.ns);
        r.add(svc, kNsDevice, "XAddr", base + s.path);
        xmlNodePtr v = r.add(svc, kNsDevice, "Version");
        r.add(v, kNsSchema, "Major", 2);
        r.add(v, kNsSchema, "Minor", 5);
    }
}

void get_device_information(struct mg_connection *, soap_reply_t &r) {
    xmlNodePtr resp = r.add(r.body(), kNsDevice, "GetDeviceInformationResponse");
    r.add(resp, kNsDevice, "Manufacturer", kManufacturer);
    r.add(resp, kNsDevice, "Model", kModel);
    r.add(resp, kNsDevice, "FirmwareVersion", rk_info_version());
    r.add(resp, kNsDevice, "SerialNumber", rk_info_cpuid());
    r.add(resp, kNsDevice, "HardwareId", kModel);
}

void get_scopes(struct mg_connection *, soap_reply_t &r) {
    xmlNodePtr resp = r.add(r.body(), kNsDevice, "GetScopesResponse");
    // A scope is a URI, so the hardware entry has underscores where kModel has blanks. The list is
    // built at each call because one entry carries the CPU id.
    const std::string scopes[] = {"onvif://www.onvif.org/Profile/Streaming", "onvif://www.onvif.org/type/video_encoder",
                                  "onvif://www.onvif.org/name/visiond_" + rk_info_cpuid(),
                                  "onvif://www.onvif.org/hardware/smart_camera_module"};
    for (const std::string &s : scopes) {
        xmlNodePtr sc = r.add(resp, kNsDevice, "Scopes");
        r.add(sc, kNsSchema, "ScopeDef", "Fixed");
        r.add(sc, kNsSchema, "ScopeItem", s);
    }
}

// When the kernel has no such file, getline leaves the string empty and the reply carries an empty
// HwAddress.
std::string hardware_address(const char *ifname) {
    std::ifstream f(std::string("/sys/class/net/") + ifname + "/address");
    std::string mac;
    std::getline(f, mac);
    return mac;
}

// The IPv4 interfaces the board has, as the kernel lists them.
void get_network_interfaces(struct mg_connection *, soap_reply_t &r) {
    xmlNodePtr resp = r.add(r.body(), kNsDevice, "GetNetworkInterfacesResponse");
    struct ifaddrs *list = nullptr;
    // On failure the response element stays without interfaces, and it is still sent with status
    // 200, since an operation has no way to report an error.
    if (getifaddrs(&list) != 0) return;
    for (struct ifaddrs *a = list; a; a = a->ifa_next) {
        // getifaddrs gives one entry for each address of an interface, of other families too, and
        // ifa_addr may be null for an interface without one; that test has to come first.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
        char addr[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(a->ifa_addr)->sin_addr, addr, sizeof addr);
        int prefix = 0;
        // The prefix length is the number of one bits in the mask: three full bytes and a zero
        // byte give 8 + 8 + 8 = 24. Counting bits does not depend on the byte order, so the
        // network order of s_addr needs no conversion.
        if (a->ifa_netmask)
            prefix = __builtin_popcount(reinterpret_cast<struct sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr);
        xmlNodePtr ni = r.add(resp, kNsDevice, "NetworkInterfaces");
        xmlSetProp(ni, BAD_CAST "token", BAD_CAST a->ifa_name);
        r.add(ni, kNsSchema, "Enabled", (a->ifa_flags & IFF_UP) ? "true" : "false");
        xmlNodePtr info = r.add(ni, kNsSchema, "Info");
        r.add(info, kNsSchema, "Name", a->ifa_name);
        r.add(info, kNsSchema, "HwAddress", hardware_address(a->ifa_name));
        xmlNodePtr v4 = r.add(ni, kNsSchema, "IPv4");
        r.add(v4, kNsSchema, "Enabled", "true");
        xmlNodePtr cfg = r.add(v4, kNsSchema, "Config");
        xmlNodePtr manual = r.add(cfg, kNsSchema, "Manual");
        r.add(manual, kNsSchema, "Address", addr);
        r.add(manual, kNsSchema, "PrefixLength", prefix);
        r.add(cfg, kNsSchema, "DHCP", "false");
    }
    // The names and addresses used in the loop point into this list, so it is freed once, after
    // the last entry.
    freeifaddrs(list);
}

// ---- media service ----

void add_resolution(soap_reply_t &r, xmlNodePtr parent) {
    xmlNodePtr res = r.add(parent, kNsSchema, "Resolution");
    r.add(res, kNsSchema, "Width", kWidth);
    r.add(res, kNsSchema, "Height", kHeight);
}

// Elements appear in the reply in the order of the add calls, and the ONVIF schema fixes that
// order, so moving a line here changes what a strict client accepts.
void add_source_config(soap_reply_t &r, xmlNodePtr parent) {
    xmlNodePtr c = r.add(parent, kNsSchema, "VideoSourceConfiguration");
    xmlSetProp(c, BAD_CAST "token", BAD_CAST kSourceConfigToken);
    r.add(c, kNsSchema, "Name", "camera");
    r.add(c, kNsSchema, "UseCount", 1);
    r.add(c, kNsSchema, "SourceToken", kSourceToken);
    xmlNodePtr b = r.add(c, kNsSchema, "Bounds");
    xmlSetProp(b, BAD_CAST "x", BAD_CAST "0");
    xmlSetProp(b, BAD_CAST "y", BAD_CAST "0");
    // xmlSetProp copies the value, so the temporary string needs to live only until the end of
    // this statement.
    xmlSetProp(b, BAD_CAST "width", BAD_CAST std::to_string(kWidth).c_str());
    xmlSetProp(b, BAD_CAST "height", BAD_CAST std::to_string(kHeight).c_str());
}

// The same configuration goes out under two names: as VideoEncoderConfiguration in the schema
// namespace inside a profile, and as Configurations in the media namespace in its own list. Just
// the outer element differs; its children stay in the schema namespace.
void add_encoder_config(soap_reply_t &r, xmlNodePtr parent, const char *ns, const char *name) {
    xmlNodePtr c = r.add(parent, ns, name);
    xmlSetProp(c, BAD_CAST "token", BAD_CAST kEncoderToken);
    r.add(c, kNsSchema, "Name", "preview JPEG");
    r.add(c, kNsSchema, "UseCount", 1);
    r.add(c, kNsSchema, "Encoding", "JPEG");
    add_resolution(r, c);
    r.add(c, kNsSchema, "Quality", 80);
    xmlNodePtr rc = r.add(c, kNsSchema, "RateControl");
    // This is the same rate as the Framerate of GetVideoSources, so the two replies cannot
    // disagree.
    r.add(rc, kNsSchema, "FrameRateLimit", camera_fps());
    r.add(rc, kNsSchema, "EncodingInterval", 1);
    r.add(rc, kNsSchema, "BitrateLimit", 0);
    r.add(c, kNsSchema, "SessionTimeout", "PT8S");
}

void get_profiles(struct mg_connection *, soap_reply_t &r) {
    xmlNodePtr p = r.add(r.add(r.body(), kNsMedia, "GetProfilesResponse"), kNsMedia, "Profiles");
    xmlSetProp(p, BAD_CAST "token", BAD_CAST kProfileToken);
    // A fixed profile is one that clients cannot delete, which fits a media table without any
    // operation that changes profiles.
    xmlSetProp(p, BAD_CAST "fixed", BAD_CAST "true");
    r.add(p, kNsSchema, "Name", "live");
    add_source_config(r, p);
    add_encoder_config(r, p, kNsSchema, "VideoEncoderConfiguration");
}

void get_video_sources(struct mg_connection *, soap_reply_t &r) {
    xmlNodePtr s = r.add(r.add(r.body(), kNsMedia, "GetVideoSourcesResponse"), kNsMedia, "VideoSources");
    xmlSetProp(s, BAD_CAST "token", BAD_CAST kSourceToken);
    r.add(s, kNsSchema, "Framerate", camera_fps());
    add_resolution(r, s);
}

void get_video_encoder_configurations(struct mg_connection *, soap_reply_t &r) {
    add_encoder_config(r, r.add(r.body(), kNsMedia, "GetVideoEncoderConfigurationsResponse"), kNsMedia,
                       "Configurations");
}

// The response argument is the name of the outer element, the one thing besides the address in
// which the stream and snapshot replies differ.
void add_media_uri(soap_reply_t &r, const char *response, const std::string &uri) {
    xmlNodePtr m = r.add(r.add(r.body(), kNsMedia, response), kNsMedia, "MediaUri");
    r.add(m, kNsSchema, "Uri", uri);
    r.add(m, kNsSchema, "InvalidAfterConnect", "false");
    r.add(m, kNsSchema, "InvalidAfterReboot", "false");
    r.add(m, kNsSchema, "Timeout", "PT0S");
}

void get_stream_uri(struct mg_connection *conn, soap_reply_t &r) {
    add_media_uri(r, "GetStreamUriResponse",
                  "rtsp://" + host_without_port(request_host(conn)) + ":" + std::to_string(settings().rtsp_port) + "/live");
}

void get_snapshot_uri(struct mg_connection *conn, soap_reply_t &r) {
    // The picture comes over HTTP like this reply, so here the client's port is kept.
    add_media_uri(r, "GetSnapshotUriResponse", "http://" + request_host(conn) + "/api/jpeg");
}

// One row of a dispatch table. A request must match both ns and name, so an operation name sent in
// another namespace is unknown.
struct operation_t {
    const char *ns, *name;
    bool open;  // allowed before a login
    op_fn fn;
};

// A row with true runs for anyone who can reach the service, so a new operation gets false unless
// ONVIF allows it before a login.
const operation_t kDeviceOps[] = {
    {kNsDevice, "GetSystemDateAndTime", true, get_system_date_and_time},
    {kNsDevice, "GetCapabilities", true, get_capabilities},
    {kNsDevice, "GetServices", true, get_services},
    {kNsDevice, "GetDeviceInformation", false, get_device_information},
    {kNsDevice, "GetScopes", false, get_scopes},
    {kNsDevice, "GetNetworkInterfaces", false, get_network_interfaces},
};

// No media operation is open: the stream and snapshot addresses are told only after a login.
const operation_t kMediaOps[] = {
    {kNsMedia, "GetProfiles", false, get_profiles},
    {kNsMedia, "GetVideoSources", false, get_video_sources},
    {kNsMedia, "GetVideoEncoderConfigurations", false, get_video_encoder_configurations},
    {kNsMedia, "GetStreamUri", false, get_stream_uri},
    {kNsMedia, "GetSnapshotUri", false, get_snapshot_uri},
};

// The array is taken by reference so that N follows from the table, and a new row needs no count
// changed elsewhere. The returned value is the HTTP status that was sent.
template <size_t N>
int handle_soap(struct mg_connection *conn, const operation_t (&ops)[N]) {
    const struct mg_request_info *info = mg_get_request_info(conn);
    if (std::strcmp(info->request_method, "POST") != 0)
        return send_fault(conn, {"Sender", "ter:InvalidArgVal", "SOAP requests are sent with POST"});
    // Too large or of unknown length: refused before a byte of it is read.
    if (info->content_length < 0 || info->content_length > static_cast<long long>(kSoapMaxBytes))
        return send_fault(conn, {"Sender", "ter:InvalidArgVal", "request too large or without Content-Length"});
    // An empty request without a login: a client probing for the login
    // scheme before it sends its body (as curl does); it gets the challenge.
    if (info->content_length == 0 && !mg_get_header(conn, "Authorization")) {
        guard_digest(conn);  // never passes without the header: it sends the challenge
        return 401;
    }
    body_buffer_t body;
    // The length was checked above to be neither negative nor over kSoapMaxBytes, which
    // read_request_body relies on when it converts the number to size_t. The buffer unmaps itself
    // on every return below.
    if (!read_request_body(conn, info->content_length, &body)) return send_bad_request(conn);
    soap_request_t req;
    soap_fault_t fault;
    if (!soap_parse(body.data, body.size, &req, &fault)) return send_fault(conn, fault);
    // The operation has to be known before the login, because its row says whether one is needed.
    // An unknown name therefore gets its fault without being asked to log in.
    const operation_t *op = nullptr;
    for (const operation_t &o : ops)
        if (req.op_ns == o.ns && req.op_name == o.name) op = &o;
    if (!op) return send_fault(conn, {"Sender", "ter:ActionNotSupported", "unknown operation " + req.op_name});
    if (!op->open) {
        // A token counts only when there is no Authorization header; with the header, the Digest
        // guard decides even if a token came too. A request with neither also goes to the guard
        // and receives the challenge.
        if (req.username_token && !mg_get_header(conn, "Authorization")) {
            const token_t token{req.token_user, req.token_password, req.token_password_type, req.token_nonce,
                                req.token_created};
            // Only the ok case leaves the switch and goes on to run the operation; the other cases
            // send a fault and return. A verdict added to token_verdict needs a case here that
            // returns, or it would pass like ok.
            switch (username_token_check(token, info->remote_addr, static_cast<int64_t>(std::time(nullptr)))) {
                case token_verdict::ok:
                    break;
                case token_verdict::no_sealed_password:
                    return send_fault(conn, {"Sender", "ter:NotAuthorized",
                                             "WS-Security UsernameToken is not accepted by this board: log in with HTTP "
                                             "Digest"});
                case token_verdict::replayed:
                    return send_fault(conn, {"Sender", "ter:NotAuthorized", "UsernameToken replayed or out of time"});
                case token_verdict::locked:
                    return send_fault(conn, {"Sender", "ter:NotAuthorized", "too many failed logins; try again later"});
                case token_verdict::wrong:
                    return send_fault(conn, {"Sender", "ter:NotAuthorized", "wrong user name or password"});
            }
        } else if (int status = guard_digest(conn)) {
            return status;  // the challenge (or the lock-out reply) went out
        }
    }
    soap_reply_t reply;
    // The operation fills the reply in memory first, so the head can carry the exact length and no
    // half-built document is sent.
    op->fn(conn, reply);
    return send_soap(conn, 200, reply);
}

}  // namespace

int handle_onvif_device(struct mg_connection *conn, void *) { return handle_soap(conn, kDeviceOps); }

int handle_onvif_media(struct mg_connection *conn, void *) { return handle_soap(conn, kMediaOps); }
