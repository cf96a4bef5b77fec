// SPDX-License-Identifier: MIT
#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "wait.h"

namespace testing_support {

namespace {

// Sends one blocking request per call on a fresh libcurl handle, so no connection or Digest state
// carries over to the next call. While curl_easy_perform runs, libcurl hands the reply to on_body
// and on_header and the outgoing headers to on_debug, each writing into the HttpResponse that
// http_request returns.
size_t on_body(char *data, size_t size, size_t n, void *user) {
    static_cast<std::string *>(user)->append(data, size * n);
    // Any other count would make libcurl abort the transfer with a write error.
    return size * n;
}

// Called once per header line. The status line and the closing blank line have no colon and are
// skipped; a repeated name keeps its last value. Only the first colon splits, so "Host: a:80" is
// stored as "host" with "a:80".
size_t on_header(char *data, size_t size, size_t n, void *user) {
    auto *h = static_cast<std::map<std::string, std::string> *>(user);
    std::string line(data, size * n);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*h)[name] = value;
    }
    return size * n;
}

// Keeps the value of the last Authorization header that went out.
int on_debug(CURL *, curl_infotype type, char *data, size_t size, void *user) {
    if (type != CURLINFO_HEADER_OUT) return 0;
    std::string text(data, size);
    // The leading line end ties the match to the start of a header, so "Proxy-Authorization: "
    // does not match.
    const std::string name = "\r\nAuthorization: ";
    size_t at = text.find(name);
    if (at == std::string::npos) return 0;
    size_t end = text.find("\r\n", at + name.size());
    *static_cast<std::string *>(user) = text.substr(at + name.size(), end - at - name.size());
    return 0;
}

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The lookup is exact and the stored names are lower-case, so name must be lower-case too.
std::string HttpResponse::header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

HttpResponse http_request(const HttpRequest &req) {
    init_once();
    HttpResponse resp;
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(scaled(std::chrono::milliseconds(req.timeout_ms)).count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // "*" turns proxies off for every host, so proxy variables in the environment cannot divert a
    // test's requests.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (req.method == "GET" && !req.send_body) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        // libcurl does not copy this buffer; req outlives the transfer. The explicit size below
        // lets a body hold zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    struct curl_slist *hdrs = nullptr;
    if (req.host == "<none>")
        hdrs = curl_slist_append(hdrs, "Host:");
    else if (!req.host.empty())
        hdrs = curl_slist_append(hdrs, ("Host: " + req.host).c_str());
    // A header with nothing after its colon is removed, as with "Host:" above. Without Expect,
    // libcurl does not pause for a 100 reply before sending a larger body.
    hdrs = curl_slist_append(hdrs, "Expect:");
    for (auto &kv : req.headers) hdrs = curl_slist_append(hdrs, (kv.first + ": " + kv.second).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    if (!req.source_address.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + req.source_address).c_str());
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &resp.sent_authorization);
    // on_debug is called only in verbose mode.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    if (!req.user.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
        curl_easy_setopt(c, CURLOPT_USERNAME, req.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
    }
    CURLcode rc = curl_easy_perform(c);
    // An HTTP error such as 404 is still CURLE_OK and sets status; error is filled only when the
    // transfer itself failed.
    if (rc == CURLE_OK)
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    else
        resp.error = curl_easy_strerror(rc);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(c);
    return resp;
}

}  // namespace testing_support
