// SPDX-License-Identifier: MIT
// The hand-read request fields and the replay table on their own: what is
// accepted and what is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "login_limits.h"
#include "nonce_table.h"
#include "request_target.h"
#include "request_parsers.h"

namespace {

// Calls the parsers, the framing check, the nonce table, the login limiter and the log escaper
// directly with literal input, without a server or a connection. The parser tests pair accepted
// with refused input, and some also look at what a refusal leaves in the output. The nonce and
// limiter functions take no table argument, so their state carries over between calls and the
// order of calls matters. Time is passed in as a number, so ageing and refilling need no waiting.
TEST(UploadOffset, OnlyPlainDecimalDigitsWithinInt32) {
    const std::vector<std::pair<std::string, long>> good = {
        {"0", 0}, {"7", 7}, {"0010", 10}, {"1048576", 1048576}, {"2147483647", 2147483647}};
    for (const auto &c : good) {
        long v = -1;
        EXPECT_TRUE(parse_upload_offset(c.first.data(), c.first.size(), &v)) << c.first;
        EXPECT_EQ(v, c.second) << c.first;
    }
    // 2147483648 is one past the limit. The last entry has an explicit length of 2, so its NUL
    // byte reaches the parser instead of ending the string.
    const std::vector<std::string> bad = {"", "-0", "+4", "0x10", "0abc", " 2", "2 ", "1e3",
                                          "2147483648", "99999999999", std::string("1\0", 2)};
    for (const std::string &text : bad) {
        // A value no input here spells, to show that a refusal leaves the caller's variable
        // untouched.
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
    // A repeated header is refused even when both values agree (5 and 5), and so are a length
    // beside an encoding in either order, a list, a sign and an empty value.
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
    // The first body holds a NUL only after %00 is decoded. Twenty letters count as too long, so
    // that case depends on kPasswordBytes staying small enough.
    const std::vector<std::string> bodies = {"password=a%00b", "password=%00", "password=", "other=1",
                                             "password=" + std::string(20, 'p')};
    for (const std::string &body : bodies) {
        // Filled with a non-zero byte first, so the comparison below proves that a refusal clears
        // the whole buffer and not just its first byte.
        std::memset(password, 'z', sizeof password);
        EXPECT_FALSE(parse_password_body(body.data(), body.size(), password)) << body;
        EXPECT_EQ(std::string(password, sizeof password), std::string(sizeof password, '\0')) << body;
    }
}

TEST(DigestFields, ReadsWhatTheGuardChecks) {
    digest_fields_t f;
    // The uri holds escaped quotes, which must come out without their backslashes, and nc is read
    // as hex: 0000001A is 26.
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

TEST(NonceTable, EachCountOnceWithinAWindowAndALifetimeFromIssue) {
    const int64_t t = 1000, life = 300;
    const std::string n = nonce_issue(t);
    ASSERT_EQ(n.find_first_not_of("0123456789"), std::string::npos) << n;
    ASSERT_EQ(nonce_check(n, 5, t, life), nonce_verdict::fresh);
    ASSERT_EQ(nonce_record(n, 5, t, life), nonce_verdict::fresh);
    EXPECT_EQ(nonce_check(n, 5, t, life), nonce_verdict::replayed);
    EXPECT_EQ(nonce_record(n, 5, t, life), nonce_verdict::replayed);
    EXPECT_EQ(nonce_record(n, 3, t, life), nonce_verdict::fresh);  // out of order, below the highest
    EXPECT_EQ(nonce_record(n, 3, t, life), nonce_verdict::replayed);
    EXPECT_EQ(nonce_record(n, 5 + kNonceCountWindow, t, life), nonce_verdict::fresh);  // 5 moves to the edge
    // 5 is exactly kNonceCountWindow below the new highest, so it is still remembered as used, and
    // 6, never used, is still accepted.
    EXPECT_EQ(nonce_record(n, 5, t, life), nonce_verdict::replayed);
    EXPECT_EQ(nonce_record(n, 6, t, life), nonce_verdict::fresh);
    EXPECT_EQ(nonce_record(n, 4, t, life), nonce_verdict::replayed);  // below the window: refused
    EXPECT_EQ(nonce_record(n, 1000, t, life), nonce_verdict::fresh);  // a jump clears the window
    // Never recorded, but now below 1000 - kNonceCountWindow and so refused like a used one. This
    // holds while the window is under 497 counts.
    EXPECT_EQ(nonce_record(n, 6 + kNonceCountWindow, t, life), nonce_verdict::replayed);
    EXPECT_EQ(nonce_record(n, 999, t, life), nonce_verdict::fresh);
    // The lifetime counts from the issue, not from the first use.
    const std::string late = nonce_issue(t);
    // The last moment is included: with issue at 1000 and a life of 300, 1300 is fresh and 1301 is
    // stale.
    EXPECT_EQ(nonce_check(late, 1, t + life, life), nonce_verdict::fresh);
    EXPECT_EQ(nonce_check(late, 1, t + life + 1, life), nonce_verdict::stale);
    EXPECT_EQ(nonce_record(late, 1, t + life + 1, life), nonce_verdict::stale);
    EXPECT_EQ(nonce_check(n, 1001, t + life + 1, life), nonce_verdict::stale);
    EXPECT_EQ(nonce_check(nonce_issue(t + 10), 1, t, life), nonce_verdict::stale);  // issued "later": not ours
}

TEST(NonceTable, ForgedNoncesAreStale) {
    const std::string n = nonce_issue(50);
    std::string forged = n;
    forged.back() = forged.back() == '0' ? '1' : '0';  // the MAC
    std::string other_serial = n;
    other_serial[15] = other_serial[15] == '0' ? '1' : '0';
    for (const std::string &bad : {forged, other_serial, n + "0", n.substr(1), std::string("1"), std::string()})
        EXPECT_EQ(nonce_check(bad, 1, 50, 300), nonce_verdict::stale) << bad;
    EXPECT_EQ(nonce_check(n, 1, 50, 300), nonce_verdict::fresh);
}

// A forgotten nonce never counts as new again, whatever the table holds.
TEST(NonceTable, ForgottenNoncesAreStaleNeverNew) {
    const int64_t t = 20000;
    std::vector<std::string> issued;
    for (size_t i = 0; i <= kNonceTableSize + 1; ++i) issued.push_back(nonce_issue(t));
    const std::string unused = issued[1];  // issued early, never used
    // Records exactly kNonceTableSize nonces, indexes 2 to kNonceTableSize + 1, so the table is
    // full of nonces issued after the first two.
    for (size_t i = 2; i < issued.size(); ++i) ASSERT_EQ(nonce_record(issued[i], 1, t, 300), nonce_verdict::fresh);
    ASSERT_EQ(nonce_record(issued[0], 1, t, 300), nonce_verdict::stale);  // the first issued goes first
    EXPECT_EQ(nonce_check(issued[2], 1, t, 300), nonce_verdict::replayed);
    EXPECT_EQ(nonce_record(nonce_issue(t), 1, t, 300), nonce_verdict::fresh);  // forgets issued[2]
    EXPECT_EQ(nonce_check(issued[2], 1, t, 300), nonce_verdict::stale);
    // Count 2 was never used, but with the entry gone nothing could tell used counts from new
    // ones, so the whole nonce is refused.
    EXPECT_EQ(nonce_check(issued[2], 2, t, 300), nonce_verdict::stale);
    EXPECT_EQ(nonce_check(unused, 1, t, 300), nonce_verdict::stale);
    EXPECT_EQ(nonce_check(issued[3], 1, t, 300), nonce_verdict::replayed);
}

TEST(RequestTarget, CanonicalPathsOnly) {
    for (const char *good : {"/", "/system/erase", "/admin/", "/a%20b", "/system/erase%3B", "/a;b=c", "/a@b:c",
                             "/x%C3%A9", "/%25", "/a/b.c", "/.well"}) {
        EXPECT_TRUE(request_target_canonical(good, std::strlen(good))) << good;
    }
    // Many of these are second spellings of a path: %65 is "e", so "/system/%65rase" would name
    // "/system/erase" again. The same goes for an escaped "~", "-" or "_", doubled slashes, dot
    // segments and a dot at the end.
    for (const char *bad : {"", "system/erase", "//system/erase", "/system//erase", "/system/./erase",
                            "/system/../system/erase", "/system/%65rase", "/%73ystem/erase", "/system%2ferase",
                            "/system/erase%00", "/system/erase.", "/system/erase%2e", "/system\\erase",
                            "/system%5Cerase", "/.", "/..", "/a/.", "/a%", "/a%4", "/a%zz", "/a b", "/a\x80",
                            "/a#b", "/a?b", "/a\"b", "*", "/a%7e", "/a%2D", "/a%5F"})
        EXPECT_FALSE(request_target_canonical(bad, std::strlen(bad))) << bad;
    // A NUL byte inside the given length.
    EXPECT_FALSE(request_target_canonical("/a\0b", 4));
}

// An address that is locked out keeps its lock-out however many other
// addresses fail after it (a guesser cannot churn the table to start afresh).
TEST(LoginLimits, LockOutSurvivesAFullTable) {
    int64_t t = 1000000000;  // milliseconds
    for (int i = 0; i < kFreeLoginFailures; ++i) login_failed("10.0.0.1", t);
    bool token = false;
    // A result above 0 means held back; 0 means the password check may go ahead.
    ASSERT_GT(login_check_begin("10.0.0.1", t, &token), 0);
    // Twice as many addresses as the table size, so it has to make room, while the locked address
    // has the earliest failures of this test.
    for (size_t i = 0; i < 2 * kLoginTableSize; ++i) login_failed("10.1.0." + std::to_string(i), t + 1);
    EXPECT_GT(login_check_begin("10.0.0.1", t + 2, &token), 0);
    EXPECT_FALSE(token);
}

// Over all addresses: a burst, then a few a second; an address that logged
// in before is not held back by the others' failures.
TEST(LoginLimits, BoardWideBudgetOfFailedChecks) {
    int64_t t = 2000000000;
    bool token = false;
    // A success puts this address on record before the budget is spent; the check after the loop
    // relies on it.
    login_succeeded("10.9.9.9", false, t);
    int allowed = 0;
    // A new address each time, so that no earlier failure of its own counts against it, and the
    // same t throughout, so that nothing is refilled: only the shared budget can stop these
    // logins.
    for (int i = 0; i < 3 * kBoardFailureBurst; ++i) {
        const std::string address = "10.2.0." + std::to_string(i);
        if (login_check_begin(address, t, &token) == 0) {
            EXPECT_TRUE(token);
            ++allowed;
            login_failed(address, t);
        }
    }
    EXPECT_EQ(allowed, kBoardFailureBurst);
    EXPECT_EQ(login_check_begin("10.9.9.9", t, &token), 0);  // the owner's address
    EXPECT_FALSE(token);
    EXPECT_GT(login_check_begin("10.3.0.1", t, &token), 0);
    // By now one token has come back. The division is whole: a rate of 3 would give 333 ms.
    EXPECT_EQ(login_check_begin("10.3.0.1", t + 1000 / kBoardFailuresPerSecond, &token), 0);
    EXPECT_TRUE(token);
    login_token_back(token, t + 1000 / kBoardFailuresPerSecond);  // a success gives it back
    // The same moment as the last check, so this one passes only because the token was returned.
    EXPECT_EQ(login_check_begin("10.3.0.2", t + 1000 / kBoardFailuresPerSecond, &token), 0);
}

TEST(LogEscape, ControlBytesAndBackslashBecomeHex) {
    // The length 13 keeps the NUL and the "d" after it in the input. The backslash is escaped too,
    // so a literal "\x0d" in a name cannot be mistaken for an escaped byte.
    EXPECT_EQ(log_escape(std::string("a\r\nb\x1b[2J\\c\x7f\0d", 13)), "a\\x0d\\x0ab\\x1b[2J\\x5cc\\x7f\\x00d");
    EXPECT_EQ(log_escape(std::string("plain name.rknn")), "plain name.rknn");
    // C1 controls (CSI U+009B) escaped; other UTF-8 kept.
    EXPECT_EQ(log_escape(std::string("a\xc2\x9b" "31mb \xc3\xa9 \xc2\xa0")), "a\\xc2\\x9b31mb \xc3\xa9 \xc2\xa0");
}

}  // namespace
