// SPDX-License-Identifier: MIT
// The ONVIF device and media services over real HTTP: the calls open
// before a login, the ones that need HTTP Digest, the answers an NVR reads
// to add the camera (its identity, the profile, the stream and snapshot
// addresses, which then play), a UsernameToken refused with the fault that
// names HTTP Digest, and malformed SOAP answered with faults and 400.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>

#include <ctime>
#include <memory>
#include <string>

#include "jpeg_image.h"
#include "shared_web_board.h"
#include "soap_xml.h"
#include "spawn.h"
#include "wait.h"
#include "web_board.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Posts SOAP requests to the device and media services of a running board and picks values out of
// the replies by XPath. Two fixtures share envelope() and call(): Onvif covers Digest logins, the
// addresses handed out and broken documents, while OnvifToken gives its board a secret and covers
// UsernameToken logins. Requests are built as plain text, so a test can send documents that an XML
// writer would refuse to produce. The token test is one long sequence whose later steps rely on
// the password, the used nonces and the sealed file left by the earlier ones.
const std::string kDevice = "http://www.onvif.org/ver10/device/wsdl";
const std::string kMedia = "http://www.onvif.org/ver10/media/wsdl";

// Both arguments go in as they are, without escaping, so they must already be XML. An empty header
// leaves out the s:Header element altogether, and an empty body gives an s:Body with nothing in
// it, which the malformed cases use.
std::string envelope(const std::string &body, const std::string &header = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">" +
           (header.empty() ? "" : "<s:Header>" + header + "</s:Header>") + "<s:Body>" + body +
           "</s:Body></s:Envelope>";
}

// Makes a request without parameters: call("GetScopes", kDevice) puts <GetScopes xmlns="..."/> in
// the body. The namespace is a parameter so that a known operation can also be sent under a
// foreign one.
std::string call(const std::string &op, const std::string &ns) { return envelope("<" + op + " xmlns=\"" + ns + "\"/>"); }

using Xml = SoapXml;

class Onvif : public SharedWebBoard<Onvif> {
  public:
    // The model and its labels are written before the start, so they are in place when the program
    // comes up.
    static void start_board(WebBoard &board) {
        board.root.write_file("userdata/model/yolov5.rknn", demo_file("yolov5.rknn"));
        board.root.write_file("userdata/model/labels.txt", demo_file("labels.txt"));
        board.start({}, {"1"});
    }

  protected:
    // The login flag decides only between request() and anonymous(); the rest of the message is
    // the same, so a different answer to the same body comes from the login.
    HttpResponse soap(const std::string &service, const std::string &body, bool login) {
        HttpRequest r = login ? board().request("/onvif/" + service) : board().anonymous("/onvif/" + service);
        r.method = "POST";
        r.body = body;
        r.headers["Content-Type"] = "application/soap+xml; charset=utf-8";
        return http_request(r);
    }
};

TEST_F(Onvif, CallsBeforeALoginAreOpenAndTheOthersNeedDigest) {
    struct Case {
        const char *service, *op;
        // A reference to one of the two constants at the top, which outlive the table, so no row
        // copies the string.
        const std::string &ns;
        bool open;
        const char *answer;  // a path in the reply
    };
    const Case cases[] = {
        {"device_service", "GetSystemDateAndTime", kDevice, true, "//tds:SystemDateAndTime/tt:UTCDateTime/tt:Date/tt:Year"},
        {"device_service", "GetCapabilities", kDevice, true, "//tds:Capabilities/tt:Media/tt:XAddr"},
        {"device_service", "GetServices", kDevice, true, "//tds:Service/tds:XAddr"},
        {"device_service", "GetDeviceInformation", kDevice, false, "//tds:Manufacturer"},
        {"device_service", "GetScopes", kDevice, false, "//tds:Scopes/tt:ScopeItem"},
        {"device_service", "GetNetworkInterfaces", kDevice, false, "//tds:GetNetworkInterfacesResponse"},
        {"media_service", "GetProfiles", kMedia, false, "//trt:Profiles/@token"},
        {"media_service", "GetVideoSources", kMedia, false, "//trt:VideoSources/tt:Resolution/tt:Width"},
        {"media_service", "GetVideoEncoderConfigurations", kMedia, false, "//trt:Configurations/tt:Encoding"},
        {"media_service", "GetStreamUri", kMedia, false, "//trt:MediaUri/tt:Uri"},
        {"media_service", "GetSnapshotUri", kMedia, false, "//trt:MediaUri/tt:Uri"},
    };
    for (const Case &c : cases) {
        HttpResponse anon = soap(c.service, call(c.op, c.ns), false);
        if (c.open) {
            EXPECT_EQ(anon.status, 200) << c.op << anon.body;
            EXPECT_NE(Xml(anon.body).text(c.answer), "<none>") << c.op << anon.body;
        } else {
            EXPECT_EQ(anon.status, 401) << c.op << anon.body;
            EXPECT_NE(anon.header("www-authenticate").find("Digest"), std::string::npos) << c.op;
            EXPECT_EQ(Xml(anon.body).text(c.answer), "<none>") << c.op << ": answered without a login";
        }
        HttpResponse in = soap(c.service, call(c.op, c.ns), true);
        EXPECT_EQ(in.status, 200) << c.op << in.body;
        EXPECT_NE(Xml(in.body).text(c.answer), "<none>") << c.op << in.body;
        EXPECT_NE(in.header("content-type").find("application/soap+xml"), std::string::npos) << c.op;
    }
    // A wrong password is no login.
    HttpRequest wrong = board().request("/onvif/media_service");
    wrong.method = "POST";
    wrong.body = call("GetProfiles", kMedia);
    wrong.password = "not-the-password";
    EXPECT_EQ(http_request(wrong).status, 401);
}

TEST_F(Onvif, TheAnswersAnNvrReadsAndTheAddressesPlay) {
    Xml info(soap("device_service", call("GetDeviceInformation", kDevice), true).body);
    // The identity is compared with what the /info routes report and not with fixed text, so the
    // two sources must agree.
    EXPECT_EQ(info.text("//tds:FirmwareVersion"), board().get("/info/version").body);
    EXPECT_EQ(info.text("//tds:SerialNumber"), board().get("/info/cpuid").body);

    Xml profiles(soap("media_service", call("GetProfiles", kMedia), true).body);
    EXPECT_EQ(profiles.text("//trt:Profiles/tt:VideoEncoderConfiguration/tt:Encoding"), "JPEG");
    EXPECT_EQ(profiles.text("//trt:Profiles/tt:VideoEncoderConfiguration/tt:Resolution/tt:Width"), "640");
    EXPECT_EQ(profiles.text("//trt:Profiles/tt:VideoEncoderConfiguration/tt:Resolution/tt:Height"), "480");
    const int rate = std::atoi(profiles.text("//tt:RateControl/tt:FrameRateLimit").c_str());
    EXPECT_EQ(rate, 15);  // the sensor mode's 15 frames a second

    Xml scopes(soap("device_service", call("GetScopes", kDevice), true).body);
    EXPECT_EQ(scopes.text("//tt:ScopeItem[.='onvif://www.onvif.org/Profile/Streaming']"),
              "onvif://www.onvif.org/Profile/Streaming");

    // Sent without a login, as GetCapabilities is open. The address must carry the host and port
    // that the client itself uses, or the client could not follow it.
    Xml caps(soap("device_service", call("GetCapabilities", kDevice), false).body);
    EXPECT_EQ(caps.text("//tt:Media/tt:XAddr"), board().visiond().base_url() + "/onvif/media_service");

    // The snapshot address serves the camera's picture.
    Xml snap(soap("media_service", call("GetSnapshotUri", kMedia), true).body);
    const std::string snapshot = snap.text("//trt:MediaUri/tt:Uri");
    EXPECT_EQ(snapshot, board().visiond().base_url() + "/api/jpeg");
    // Built by hand because the URL must be the one from the reply; the login is then added to it.
    HttpRequest pic;
    pic.url = snapshot;
    pic.user = kWebUser;
    pic.password = board().password;
    HttpResponse jpeg;
    // The assignment inside the lambda keeps the last response, so the picture decoded below is
    // the one that came with the 200. Earlier tries may fail while no frame is ready yet.
    ASSERT_TRUE(wait_until([&] { return (jpeg = http_request(pic)).status == 200; }, 30s));
    RgbImage img;
    ASSERT_TRUE(decode_jpeg(jpeg.body, &img));
    EXPECT_EQ(img.width, 640);

    // The stream address plays with the same login.
    Xml stream(soap("media_service", call("GetStreamUri", kMedia), true).body);
    std::string uri = stream.text("//trt:MediaUri/tt:Uri");
    const std::string want = "rtsp://127.0.0.1:" + std::to_string(board().visiond().rtsp_port()) + "/live";
    ASSERT_EQ(uri, want);
    // Waits for the log line that announces the RTSP server, since ffprobe is started once and
    // would fail if it connected too early.
    ASSERT_TRUE(board().visiond().wait_err("RTSP server on", 30s));
    uri.insert(7, std::string(kWebUser) + ":" + board().password + "@");
    SpawnOptions o;
    // Asks for the codec name alone, and p=0 drops the section name from the CSV line, so the
    // whole output for one video stream is "mjpeg" and a newline.
    o.argv = {"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
              "-of", "csv=p=0", uri};
    o.out_path = board().root.path("ffprobe.out");
    o.err_path = board().root.path("ffprobe.err");
    pid_t pid = spawn(o);
    int st = -1;
    // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended,
    // which also reaps it.
    bool ended = wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 30s, 50ms);
    if (!ended) {
        // A hung ffprobe is killed and then reaped with a blocking wait. This comes before
        // ASSERT_TRUE(ended), which leaves the test at once and would leave the child behind.
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(read_whole_file(o.out_path), "mjpeg\n") << read_whole_file(o.err_path);
}

TEST_F(Onvif, AUsernameTokenGetsTheFaultThatNamesHttpDigest) {
    const std::string token =
        "<Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
        "<UsernameToken><Username>brenvoli</Username>"
        "<Password Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">"
        "AAAAAAAAAAAAAAAAAAAAAAAAAAA=</Password><Nonce>AAAAAAAAAAAAAAAAAAAAAA==</Nonce>"
        "<Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
        "2026-01-01T00:00:00Z</Created></UsernameToken></Security>";
    // Sent without Digest, so the token is the only login offered. The answer is a SOAP fault with
    // 400, unlike the 401 that a request with no login at all gets.
    HttpResponse r = soap("media_service", envelope("<GetProfiles xmlns=\"" + kMedia + "\"/>", token), false);
    EXPECT_EQ(r.status, 400);
    Xml x(r.body);
    EXPECT_EQ(x.text("//env:Fault/env:Code/env:Subcode/env:Value"), "ter:NotAuthorized") << r.body;
    EXPECT_NE(x.text("//env:Fault/env:Reason/env:Text").find("HTTP Digest"), std::string::npos) << r.body;
    EXPECT_EQ(x.text("//trt:Profiles/@token"), "<none>");
    // With Digest beside it, the call is answered.
    HttpResponse both = soap("media_service", envelope("<GetProfiles xmlns=\"" + kMedia + "\"/>", token), true);
    EXPECT_EQ(both.status, 200) << both.body;
}

TEST_F(Onvif, MalformedSoapGetsFaultsAnd400) {
    // Builds nested entities: l0 is "ha" and each of l1 to l9 holds ten references to the one
    // before. Expanded in full, &l9; would be 10^9 copies of "ha", about 2 GB, from a document of
    // less than 1 KB.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"ha\">";
    for (int i = 1; i <= 9; ++i)
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            std::string s;
            for (int k = 0; k < 10; ++k) s += "&l" + std::to_string(i - 1) + ";";
            return s;
        }() + "\">";
    laughs += "]><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>&l9;</s:Body></s:Envelope>";
    // If the parser loaded the entity, the file's text would end up inside GetScopes. That call
    // needs a login and none is sent, so the 400 expected here, and not 401, shows that the
    // document is refused before the login is looked at.
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><GetScopes xmlns=\"" +
        kDevice + "\">&x;</GetScopes></s:Body></s:Envelope>";
    const std::string whole = call("GetSystemDateAndTime", kDevice);
    struct Case {
        const char *name;
        std::string body;
        const char *code;  // the fault's code value
    };
    // Half of a valid request lacks its closing tags. The huge one is well formed and carries
    // 204800 characters of text. The SOAP 1.1 row differs from a valid request in its envelope
    // namespace, and it alone expects env:VersionMismatch.
    const Case cases[] = {
        {"truncated", whole.substr(0, whole.size() / 2), "env:Sender"},
        {"huge", envelope("<GetSystemDateAndTime xmlns=\"" + kDevice + "\">" + std::string(200 * 1024, 'x') +
                          "</GetSystemDateAndTime>"),
         "env:Sender"},
        {"SOAP 1.1 envelope",
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><GetSystemDateAndTime xmlns=\"" +
             kDevice + "\"/></s:Body></s:Envelope>",
         "env:VersionMismatch"},
        {"operation of another namespace", call("GetSystemDateAndTime", "urn:not-onvif"), "env:Sender"},
        {"entity expansion", laughs, "env:Sender"},
        {"external entity", external, "env:Sender"},
        {"not XML", "GET / HTTP/1.1", "env:Sender"},
        {"empty body element", envelope(""), "env:Sender"},
    };
    for (const Case &c : cases) {
        HttpResponse r = soap("device_service", c.body, false);
        EXPECT_EQ(r.status, 400) << c.name;
        Xml x(r.body);
        EXPECT_EQ(x.text("//env:Fault/env:Code/env:Value"), c.code) << c.name << ": " << r.body;
        EXPECT_EQ(r.body.find("root:"), std::string::npos) << c.name;  // nothing of /etc/passwd
    }
    // And the service answers as before.
    EXPECT_EQ(soap("device_service", whole, false).status, 200);
    // The 200 above could also come from a restarted process, so the process itself is checked as
    // well.
    EXPECT_TRUE(board().visiond().running());
}

}  // namespace

namespace {

// A board with its own secret: the password is sealed, and UsernameToken
// logins work against it.
class OnvifToken : public SharedWebBoard<OnvifToken> {
  public:
    // Has three uses in the test: the board's secret, the default password that tokens are made
    // from, and the code that the erase request carries.
    static constexpr const char *kSecret = "a453417f229a58dd0226fd0999649590";
    // The secret must be set before the start, because the first start already seals the default
    // password with it.
    static void start_board(WebBoard &board) {
        board.set_secret(kSecret);  // also the board's default password
        board.start();
    }

  protected:
    // A PasswordDigest token for `password`, made at `created`.
    static std::string token(const std::string &password, const std::string &nonce, const std::string &created) {
        // The digest is SHA-1 over nonce, Created and password, in that order. The nonce goes in
        // as raw bytes, while the header carries it in Base64; hashing the encoded form would give
        // a digest that does not match.
        GChecksum *sha1 = g_checksum_new(G_CHECKSUM_SHA1);
        g_checksum_update(sha1, reinterpret_cast<const guchar *>(nonce.data()), static_cast<gssize>(nonce.size()));
        g_checksum_update(sha1, reinterpret_cast<const guchar *>(created.data()), static_cast<gssize>(created.size()));
        g_checksum_update(sha1, reinterpret_cast<const guchar *>(password.data()),
                          static_cast<gssize>(password.size()));
        guint8 digest[20];
        // Goes in as the size of the buffer and comes back as the number of bytes written, 20 for
        // SHA-1.
        gsize n = sizeof digest;
        g_checksum_get_digest(sha1, digest, &n);
        g_checksum_free(sha1);
        gchar *d64 = g_base64_encode(digest, n);
        gchar *n64 = g_base64_encode(reinterpret_cast<const guchar *>(nonce.data()), nonce.size());
        std::string t =
            "<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\""
            " xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
            "<wsse:UsernameToken><wsse:Username>brenvoli</wsse:Username>"
            "<wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
            std::string(d64) + "</wsse:Password><wsse:Nonce>" + n64 + "</wsse:Nonce><wsu:Created>" + created +
            "</wsu:Created></wsse:UsernameToken></wsse:Security>";
        // Both strings were allocated by GLib and belong to the caller. They are freed only after
        // t has copied their text.
        g_free(d64);
        g_free(n64);
        return t;
    }
    // Gives the time in UTC, shifted by offset_s seconds: -3600 means an hour ago. The text has 20
    // characters, as in 2026-01-01T00:00:00Z, so it fits in buf with its terminator.
    static std::string now_text(int offset_s = 0) {
        std::time_t t = std::time(nullptr) + offset_s;
        struct tm utc;
        gmtime_r(&t, &utc);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
        return buf;
    }
    // The request is anonymous, so the token in the header is the only thing that can log it in.
    HttpResponse with_token(const std::string &header) {
        HttpRequest r = board().anonymous("/onvif/media_service");
        r.method = "POST";
        r.body = envelope("<GetProfiles xmlns=\"" + kMedia + "\"/>", header);
        return http_request(r);
    }
    // Joins the two texts with a space so that one string can be searched for the code and for a
    // word of the reason.
    static std::string subcode_and_reason(const HttpResponse &r) {
        SoapXml x(r.body);
        return x.text("//env:Fault/env:Code/env:Subcode/env:Value") + " " + x.text("//env:Fault/env:Reason/env:Text");
    }
};

TEST_F(OnvifToken, TheSealedPasswordChecksTokensAndRefusesReplays) {
    // The default password is sealed at the first start.
    HttpResponse first = with_token(token(kSecret, "nonce-0000000001", now_text()));
    EXPECT_EQ(first.status, 200) << first.body;

    ASSERT_EQ(board().post("/system/chpasswd", "password=token-pass-7").body, "0");
    // Keeps the board object in step with the password the server now holds; the erase step below
    // sets it back for the same reason.
    board().password = "token-pass-7";
    const std::string sealed = board().root.read_file("userdata/password.sealed");
    // An ASSERT because a later step changes the last byte, and size() - 1 would wrap round on an
    // empty string.
    ASSERT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find("token-pass-7"), std::string::npos) << "the password is stored in the clear";
    struct stat st;
    ASSERT_EQ(stat(board().root.path("userdata/password.sealed").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Kept in a variable so that the replay below sends the very same nonce, time and digest. It
    // has to be accepted once before the table is run, or that first row would be a fresh login.
    const std::string good = token("token-pass-7", "nonce-0000000002", now_text());
    HttpResponse ok = with_token(good);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(SoapXml(ok.body).text("//trt:Profiles/@token"), "profile_1");

    struct Case {
        const char *name;
        std::string header;
        const char *reason;  // a word of the fault's reason
    };
    // Apart from the replay, every row has a nonce of its own, so none can be refused as a replay.
    // The two time rows use the current password, which leaves the time as the only thing wrong.
    const Case cases[] = {
        {"replayed", good, "replayed"},
        {"old password", token(kSecret, "nonce-0000000003", now_text()), "wrong"},
        {"Created an hour ago", token("token-pass-7", "nonce-0000000004", now_text(-3600)), "out of time"},
        {"Created in an hour", token("token-pass-7", "nonce-0000000005", now_text(3600)), "out of time"},
    };
    for (const Case &c : cases) {
        HttpResponse r = with_token(c.header);
        EXPECT_EQ(r.status, 400) << c.name;
        const std::string why = subcode_and_reason(r);
        EXPECT_NE(why.find("ter:NotAuthorized"), std::string::npos) << c.name << ": " << r.body;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
    // A sealed file that was tampered with opens no more.
    std::string bad = sealed;
    // Flips the lowest bit of the last byte, so the length stays the same and the content is
    // certain to differ.
    bad[bad.size() - 1] ^= 1;
    board().root.write_file("userdata/password.sealed", bad);
    // The token itself is right and fresh, so the refusal comes from the changed file. The program
    // was not restarted in between.
    HttpResponse tampered = with_token(token("token-pass-7", "nonce-0000000006", now_text()));
    EXPECT_EQ(tampered.status, 400);
    EXPECT_NE(subcode_and_reason(tampered).find("HTTP Digest"), std::string::npos) << tampered.body;
    // Erase seals the default again.
    HttpRequest erase = board().anonymous("/system/erase");
    erase.method = "POST";
    erase.body = std::string("code=") + kSecret;
    ASSERT_EQ(http_request(erase).body, "0");
    board().password = kSecret;
    // A token made from the default password is accepted again, so the erase also replaced the
    // damaged sealed file with one that opens.
    HttpResponse after = with_token(token(kSecret, "nonce-0000000007", now_text()));
    EXPECT_EQ(after.status, 200) << after.body;
}

}  // namespace
