// The hand-read request fields and the replay table on their own: what is
// accepted and what is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "nonce_table.h"
#include "request_parsers.h"

namespace {

TEST(UploadOffset, OnlyPlainDecimalDigitsWithinInt32) {
    const std::vector<std::pair<std::string, long>> good = {
        {"0", 0}, {"7", 7}, {"0010", 10}, {"1048576", 1048576}, {"2147483647", 2147483647}};
    for (const auto &c : good) {
        long v = -1;
        EXPECT_TRUE(parse_upload_offset(c.first.data(), c.first.size(), &v)) << c.first;
        EXPECT_EQ(v, c.second) << c.first;
    }
    const std::vector<std::string> bad = {"", "-0", "+4", "0x10", "0abc", " 2", "2 ", "1e3",
                                          "2147483648", "99999999999", std::string("1\0", 2)};
    for (const std::string &text : bad) {
        long v = 42;
        EXPECT_FALSE(parse_upload_offset(text.data(), text.size(), &v)) << text;
        EXPECT_EQ(v, 42) << text;
    }
}

// Header lists as CivetWeb hands them over: names without case.
TEST(RequestFraming, OneLengthOrOneEncodingOnly) {
    using headers = std::vector<std::pair<const char *, const char *>>;
    auto ok = [](const headers &h) {
        std::vector<const char *> names, values;
        for (const auto &kv : h) {
            names.push_back(kv.first);
            values.push_back(kv.second);
        }
        return request_framing_ok(names.data(), values.data(), static_cast<int>(h.size()));
    };
    const headers good[] = {
        {},
        {{"Host", "x"}},
        {{"content-length", "0"}},
        {{"Content-Length", "1048576"}, {"Host", "x"}},
        {{"Transfer-Encoding", "chunked"}},
        {{"Content-Length", "5 \t"}},
    };
    for (const headers &h : good) EXPECT_TRUE(ok(h)) << (h.empty() ? "none" : h[0].first);
    const headers bad[] = {
        {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
        {{"transfer-encoding", "chunked"}, {"CONTENT-LENGTH", "5"}},
        {{"Content-Length", "0"}, {"Content-Length", "5"}},
        {{"Content-Length", "5"}, {"Content-Length", "5"}},
        {{"Transfer-Encoding", "identity"}, {"Transfer-Encoding", "chunked"}},
        {{"Content-Length", "0, 5"}},
        {{"Content-Length", "+5"}},
        {{"Content-Length", "-1"}},
        {{"Content-Length", "5 x"}},
        {{"Content-Length", ""}},
    };
    for (const headers &h : bad) EXPECT_FALSE(ok(h)) << h[0].first << ": " << h[0].second;
}

TEST(PasswordBody, NulEmptyAndOverLongAreRefused) {
    char password[kPasswordBytes];
    const std::string ok = "x=1&password=with%20blank";
    ASSERT_TRUE(parse_password_body(ok.data(), ok.size(), password));
    EXPECT_STREQ(password, "with blank");
    const std::vector<std::string> bodies = {"password=a%00b", "password=%00", "password=", "other=1",
                                             "password=" + std::string(20, 'p')};
    for (const std::string &body : bodies) {
        std::memset(password, 'z', sizeof password);
        EXPECT_FALSE(parse_password_body(body.data(), body.size(), password)) << body;
        EXPECT_EQ(std::string(password, sizeof password), std::string(sizeof password, '\0')) << body;
    }
}

TEST(DigestFields, ReadsWhatTheGuardChecks) {
    digest_fields_t f;
    ASSERT_TRUE(parse_digest_fields(
        "Digest username=\"brenvoli\", realm=\"admin\", nonce=\"123\", uri=\"/a?b=\\\"c\\\"\", "
        "algorithm=MD5, response=\"0f\", qop=auth, nc=0000001A, cnonce=\"x\"",
        &f));
    EXPECT_EQ(f.username, "brenvoli");
    EXPECT_EQ(f.nonce, "123");
    EXPECT_EQ(f.uri, "/a?b=\"c\"");
    EXPECT_EQ(f.nc, 0x1au);
    EXPECT_EQ(f.qop, "auth");
    for (const char *bad : {"Basic dXNlcjpwYXNz", "Digest", "Digest nonce=\"1\", uri=\"/\"",
                            "Digest nonce=\"1\", uri=\"/\", nc=1", "Digest nonce=\"1\", uri=\"/\", nc=0000000g",
                            "Digest nonce=\"1\", uri=\"/\", nc=00000001, nc=00000002",
                            "Digest nonce=\"1\", uri=\"/\", uri=\"/x\", nc=00000001",
                            "Digest nonce=\"1, uri=\"/\", nc=00000001", "Digest nonce=1 uri=/ nc=00000001",
                            "Digestnonce=\"1\", uri=\"/\", nc=00000001"}) {
        EXPECT_FALSE(parse_digest_fields(bad, &f)) << bad;
    }
    std::string huge = "Digest nonce=\"" + std::string(kDigestFieldBytes + 1, 'n') + "\", uri=\"/\", nc=00000001";
    EXPECT_FALSE(parse_digest_fields(huge.c_str(), &f));
}

TEST(NonceTable, EachCountOnceWithinAWindowAndALifetime) {
    const std::string n = "nonce-window";
    const int64_t t = 1000, life = 300;
    ASSERT_EQ(nonce_check(n, 5, t, life), nonce_verdict::fresh);
    ASSERT_TRUE(nonce_record(n, 5, t, life));
    EXPECT_EQ(nonce_check(n, 5, t, life), nonce_verdict::replayed);
    EXPECT_FALSE(nonce_record(n, 5, t, life));
    EXPECT_TRUE(nonce_record(n, 3, t, life));  // out of order, below the highest
    EXPECT_FALSE(nonce_record(n, 3, t, life));
    EXPECT_TRUE(nonce_record(n, 5 + kNonceCountWindow, t, life));  // 5 moves to the window's edge
    EXPECT_FALSE(nonce_record(n, 5, t, life));
    EXPECT_TRUE(nonce_record(n, 6, t, life));
    EXPECT_FALSE(nonce_record(n, 4, t, life));  // below the window: refused
    EXPECT_TRUE(nonce_record(n, 1000, t, life));  // a jump clears the window
    EXPECT_FALSE(nonce_record(n, 6 + kNonceCountWindow, t, life));
    EXPECT_TRUE(nonce_record(n, 999, t, life));
    EXPECT_EQ(nonce_check(n, 1001, t + life, life), nonce_verdict::fresh);
    EXPECT_EQ(nonce_check(n, 1001, t + life + 1, life), nonce_verdict::stale);
    EXPECT_FALSE(nonce_record(n, 1001, t + life + 1, life));
}

TEST(NonceTable, OldestNonceIsForgottenFirst) {
    for (size_t i = 0; i <= kNonceTableSize; ++i) ASSERT_TRUE(nonce_record("n" + std::to_string(i), 1, 10, 300));
    EXPECT_EQ(nonce_check("n0", 1, 10, 300), nonce_verdict::fresh);  // forgotten
    EXPECT_EQ(nonce_check("n1", 1, 10, 300), nonce_verdict::replayed);
    EXPECT_EQ(nonce_check("n" + std::to_string(kNonceTableSize), 1, 10, 300), nonce_verdict::replayed);
}

TEST(LogEscape, ControlBytesAndBackslashBecomeHex) {
    EXPECT_EQ(log_escape(std::string("a\r\nb\x1b[2J\\c\x7f\0d", 13)), "a\\x0d\\x0ab\\x1b[2J\\x5cc\\x7f\\x00d");
    EXPECT_EQ(log_escape(std::string("plain name.rknn")), "plain name.rknn");
}

}  // namespace
