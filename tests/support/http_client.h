// SPDX-License-Identifier: MIT
// A small HTTP client for tests (libcurl), with Digest authentication.
#pragma once

#include <map>
#include <string>

namespace testing_support {

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::string body;            // sent when method is not GET or when send_body is set
    bool send_body = false;
    std::string host;            // Host header override; "<none>" sends no Host header
    std::string user, password;  // Digest credentials when user is not empty
    std::map<std::string, std::string> headers;
    long timeout_ms = 30000;
    std::string source_address;  // the local address to send from (e.g. "127.0.0.2"), else any
};

struct HttpResponse {
    long status = 0;  // 0 when no reply arrived
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string error;                            // curl's message when status is 0
    std::string sent_authorization;               // the last Authorization header value sent
    std::string header(const std::string &name) const;
};

HttpResponse http_request(const HttpRequest &req);

}  // namespace testing_support
