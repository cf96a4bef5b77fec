// SPDX-License-Identifier: MIT
// Web interface tests: a simulated board with visiond running and its web
// server answering, and requests to it with the accepted Host and Digest
// credentials filled in.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board_root.h"
#include "http_client.h"
#include "pty.h"
#include "visiond_process.h"

namespace testing_support {

constexpr const char *kWebUser = "brenvoli";
constexpr const char *kWebDefaultPassword = "845271";

class WebBoard {
  public:
    WebBoard();  // lays out the root and links the serial line; start() runs visiond
    void start(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {});

    BoardRoot root;
    Visiond &visiond() { return *visiond_; }
    const Visiond &visiond() const { return *visiond_; }
    const Pty &serial() const { return pty_; }  // the UART's other end
    std::string password = kWebDefaultPassword;  // used by request()

    // Gives the board a secret of its own (before start()), as a board made
    // with a label: its default password and reset code. The test boards
    // have none unless given one (they then behave as the seed's boards).
    void set_secret(const std::string &secret);
    std::string secret;  // "" when the board has none

    // A request of `path` ("/info/version?x=1") with the accepted Host and
    // the user's Digest credentials; tests change what they need.
    HttpRequest request(const std::string &path) const;
    HttpRequest anonymous(const std::string &path) const;  // no credentials
    HttpResponse get(const std::string &path) const { return http_request(request(path)); }
    HttpResponse post(const std::string &path, const std::string &body) const;

    // Writes an executable script into the board's bin (found first on
    // visiond's PATH), e.g. a tool wrapper that records its calls.
    void install_tool(const std::string &name, const std::string &script) const;

  private:
    Pty pty_;
    std::unique_ptr<Visiond> visiond_;
};

// Starts the board with the demo detector (simulated model and labels)
// and its program running, once its first preview picture is served.
void start_with_demo_detector(WebBoard &board, std::map<std::string, std::string> env = {});

// The same request sent with raw bytes: `target` goes on the request line
// exactly as given (curl would normalise "/./" and ".."), with the board's
// Host; returns the status (0 when no reply came) and the body.
struct RawReply {
    int status = 0;
    std::string head, body;
};
RawReply raw_request(const WebBoard &board, const std::string &method, const std::string &target,
                     const std::string &extra_headers = "", const std::string &body = "");

// True when the password file text is exactly one htdigest line of user
// "brenvoli" in realm "admin" (32 lowercase hexadecimal digits, a newline).
bool is_one_password_line(const std::string &text);

// The error reply body CivetWeb sends for a status and message.
std::string web_error_body(int status, const std::string &reason, const std::string &message);

// A POST of `path` that declares `declared` body bytes but sends only
// `sent` of them ('x' bytes) and then stops sending while waiting for the
// reply: with half_close it shuts its sending side (the server reads the
// end at once), else it stays silent (until the request time-out). With
// expect_continue the client waits for the server's go-ahead before
// sending anything. Credentials are primed on the same connection
// first, so the POST itself carries them.
HttpResponse post_incomplete_body(const WebBoard &board, const std::string &path, long long declared,
                                  long long sent, bool expect_continue, bool half_close = false);

}  // namespace testing_support
