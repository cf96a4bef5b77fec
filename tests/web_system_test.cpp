// SPDX-License-Identifier: MIT
// The information and system routes: version, serial, clean, erase,
// firmware upgrade, password change, and password file writes at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "wait.h"
#include "web_board.h"

using namespace testing_support;

namespace {

// The 400 cases compare the reply with this whole text, so a change in the wording or layout of
// the error page shows up as well as a wrong status.
const std::string kBadRequestBody = web_error_body(400, "Bad Request", "Bad Request");

// Tries a password on a route behind the gate. The given password replaces the one board.request()
// filled in, and board.password stays untouched, so a test can probe old and new passwords without
// disturbing its later requests. Any status but 200 counts as refused.
bool accepted(const WebBoard &board, const std::string &password) {
    HttpRequest r = board.request("/info/version");
    r.password = password;
    return http_request(r).status == 200;
}

// A tool that fails when its last argument names the given board path, and
// otherwise runs the host's own.
std::string failing_tool(const std::string &tool, const std::string &board_path) {
    // The empty loop leaves the last argument in $last. The pattern starts with *, so a path
    // ending in board_path matches whatever directory stands before it: with "/userdata/model", a
    // call for .../userdata/model exits 1 while one for .../userdata/firmware reaches the real
    // tool. exec hands the real tool's exit status straight to the caller. board_path goes into
    // the pattern unquoted, so it must hold no blanks or shell pattern characters.
    return "#!/bin/sh\nfor last; do :; done\ncase \"$last\" in *" + board_path +
           ") exit 1;; esac\nexec /bin/" + tool + " \"$@\"\n";
}

TEST(WebInfo, VersionText) {
    WebBoard board;
    board.start();
    HttpResponse r = board.get("/info/version");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "n1.1.3");
    // "n1.1.3" is six characters, so no newline or terminating zero is sent along.
    EXPECT_EQ(r.header("content-length"), "6");
    EXPECT_EQ(r.header("content-type"), "text/plain");
}

TEST(WebInfo, SerialFromCpuinfo) {
    WebBoard board;
    board.start();
    EXPECT_EQ(board.get("/info/cpuid").body, "5d3a9c71e20b4f86");  // the board's own file
    // Pairs of file contents and the expected reply. The label must open its line and match in
    // case, which the entry with a leading blank and a lowercase "serial" checks. A first Serial
    // line that is unusable is not skipped in favour of a later good one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"processor\t: 0\nSerial\t\t: 0123456789abcdef\n", "0123456789abcdef"},
        {"Serial\t\t: 00000000000000aa\nSerial\t\t: 00000000000000bb\n", "00000000000000aa"},
        {"Serial: 1234567890abcdef", "1234567890abcdef"},  // no final newline
        {"processor\t: 0\nHardware\t: x\n", "-1"},
        {" Serial\t\t: 0123456789abcdef\nserial\t\t: 0123456789abcdef\n", "-1"},
        {"Serial\t\t: 12ab\n", "-1"},  // shorter than a serial
        {"Serial\n", "-1"},
        {"Serial\t\t: 12ab\nSerial\t\t: 0123456789abcdef\n", "-1"},  // the first counts
        {"", "-1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        // The file is replaced under the running server, so the serial has to be read anew for
        // each request; a value kept from the start would fail from the first case on.
        board.root.write_file("proc/cpuinfo", c.first);
        HttpResponse r = board.get("/info/cpuid");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.second);
    }
    // A missing file gives the same reply as one without a serial, and must not bring the server
    // down.
    board.root.remove("proc/cpuinfo");
    EXPECT_EQ(board.get("/info/cpuid").body, "-1");
    EXPECT_TRUE(board.visiond().running());
}

// User data with something to delete in both directories. The tests start the board themselves,
// because some must first put a failing tool or a password file in place.
class WebUserdata : public ::testing::Test {
  protected:
    void SetUp() override {
        board.root.write_file("userdata/model/yolov5.rknn", "MODEL");
        board.root.write_file("userdata/model/labels.txt", "person\n");
        board.root.write_file("userdata/firmware/uboot.img", "UBOOT");
        // A directory inside the model directory: deleting plain files alone would not empty it.
        ASSERT_EQ(run_shell("mkdir " + board.root.path("userdata/model/sub")), 0);
    }
    // The exists check is needed because ls prints nothing on standard output for a missing
    // directory, which would pass for an empty one. -A counts dot files too.
    bool empty_dir(const std::string &rel) {
        return board.root.exists(rel) && run_shell("test -z \"$(ls -A " + board.root.path(rel) + ")\"") == 0;
    }
    WebBoard board;
};

TEST_F(WebUserdata, CleanEmptiesModelAndFirmware) {
    board.start();
    // Read after the start, so the comparison below covers just what the clean does to the file.
    std::string password_file = board.root.read_file("userdata/password");
    HttpResponse r = board.get("/system/clean");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0");
    EXPECT_TRUE(empty_dir("userdata/model"));
    EXPECT_TRUE(empty_dir("userdata/firmware"));
    EXPECT_EQ(board.root.read_file("userdata/password"), password_file);
}

// The model directory is removed before it is made again, so a failing mkdir leaves it missing.
// The firmware comes after it and must then be untouched, which the surviving uboot.img shows.
TEST_F(WebUserdata, CleanStopsWhenTheModelDirectoryCannotBeRecreated) {
    board.install_tool("mkdir", failing_tool("mkdir", "/userdata/model"));
    board.start();
    HttpResponse r = board.get("/system/clean");
    EXPECT_EQ(r.body, "-1");
    EXPECT_FALSE(board.root.exists("userdata/model"));
    EXPECT_EQ(board.root.read_file("userdata/firmware/uboot.img"), "UBOOT");
}

// The password is changed first; otherwise the default would be accepted at the end even if the
// erase had left the password alone.
TEST_F(WebUserdata, EraseNeedsNoCredentialsAndRestoresTheDefaultPassword) {
    board.start();
    board.password = "secret1";
    HttpRequest change = board.request("/system/chpasswd");
    // board.password already holds the new password, which the server does not know yet, so this
    // one request has to carry the old one.
    change.password = kWebDefaultPassword;
    change.method = "POST";
    change.body = "password=secret1";
    ASSERT_EQ(http_request(change).body, "0");

    HttpRequest erase = board.anonymous("/system/erase");
    erase.method = "POST";
    HttpResponse r = http_request(erase);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0");
    EXPECT_TRUE(empty_dir("userdata/model"));
    EXPECT_TRUE(empty_dir("userdata/firmware"));
    EXPECT_TRUE(is_one_password_line(board.root.read_file("userdata/password")));
    EXPECT_FALSE(accepted(board, "secret1"));
    EXPECT_TRUE(accepted(board, kWebDefaultPassword));
}

// Putting the default password back must not depend on the directories: the erase reports -1 and
// stops before the firmware, yet the password file ends as one line that admits the default
// password.
TEST_F(WebUserdata, FailedEraseStillReplacesThePassword) {
    board.root.write_file("userdata/password", "brenvoli:admin:0123456789abcdef0123456789abcdef\nother:admin:x\n");
    board.install_tool("mkdir", failing_tool("mkdir", "/userdata/model"));
    board.start();
    HttpRequest erase = board.anonymous("/system/erase");
    erase.method = "POST";
    HttpResponse r = http_request(erase);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "-1");
    EXPECT_FALSE(board.root.exists("userdata/model"));
    EXPECT_EQ(board.root.read_file("userdata/firmware/uboot.img"), "UBOOT");
    EXPECT_TRUE(is_one_password_line(board.root.read_file("userdata/password")));
    EXPECT_TRUE(accepted(board, kWebDefaultPassword));
}

// Flash partitions and images; the tools record their calls in order.
class WebUpgrade : public ::testing::Test {
  protected:
    // The partitions are ordinary files, so their contents can be read back. Each tool wrapper
    // logs its name before it runs the real tool, so a call that fails is logged as well.
    void SetUp() override {
        for (int i = 0; i < 4; ++i) board.root.write_file(flash(i), "FLASH" + std::to_string(i));
        for (const char *tool : {"dd", "sync"})
            board.install_tool(tool, std::string("#!/bin/sh\necho ") + tool + " >> " + board.root.path("tools.log") +
                                         "\nexec /bin/" + tool + " \"$@\"\n");
    }
    static std::string flash(int i) { return "dev/mtdblock" + std::to_string(i); }
    // Shares its index with flash(): image i belongs on mtdblock i. i must be 0 to 3.
    static std::string image(int i) {
        static const char *names[] = {"env.img", "idblock.img", "uboot.img", "recovery.img"};
        return std::string("userdata/firmware/") + names[i];
    }
    WebBoard board;
};

TEST_F(WebUpgrade, WritesThePresentImagesAndRemovesThem) {
    const std::vector<std::vector<int>> present_sets = {{}, {2}, {0, 3}, {0, 1, 2, 3}};
    board.start();
    for (const auto &present : present_sets) {
        SCOPED_TRACE("images present: " + std::to_string(present.size()));
        // The rounds share one board, so the partitions get their old contents back; an image
        // written in an earlier round would otherwise pass for one written now.
        for (int i = 0; i < 4; ++i) board.root.write_file(flash(i), "FLASH" + std::to_string(i));
        for (int i : present) board.root.write_file(image(i), "IMAGE" + std::to_string(i) + std::string(3000, 'i'));
        board.root.remove("tools.log");
        HttpResponse r = board.get("/system/upgrade");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "0");
        for (int i = 0; i < 4; ++i) {
            bool written = std::find(present.begin(), present.end(), i) != present.end();
            EXPECT_EQ(board.root.read_file(flash(i)),
                      written ? "IMAGE" + std::to_string(i) + std::string(3000, 'i') : "FLASH" + std::to_string(i));
            EXPECT_FALSE(board.root.exists(image(i)));
        }
        // Written images are flushed to storage once they are all written.
        std::string calls;
        // One dd for each image and a single sync at the end: for {0, 3} the log must read dd, dd,
        // sync. With no image present, neither tool may run.
        for (size_t k = 0; k < present.size(); ++k) calls += "dd\n";
        if (!present.empty()) calls += "sync\n";
        EXPECT_EQ(board.root.read_file("tools.log"), calls);
    }
}

TEST_F(WebUpgrade, FailedWriteKeepsItsImageAndTheOthersGoOn) {
    board.root.remove(flash(0));  // a directory where the partition should be
    ASSERT_EQ(run_shell("mkdir " + board.root.path(flash(0))), 0);
    board.root.write_file(image(0), "ENV");
    board.root.write_file(image(2), "UBOOT");
    board.start();
    HttpResponse r = board.get("/system/upgrade");
    EXPECT_EQ(r.status, 200);
    // The reply carries the wait status, not the bare exit code. The exit code sits in its second
    // byte, so 1 becomes 1 * 256 = 256.
    EXPECT_EQ(r.body, "256");  // dd exits with 1
    EXPECT_EQ(board.root.read_file(image(0)), "ENV");
    // "UBOOT" is a byte shorter than the "FLASH2" it replaces, so this also shows that nothing of
    // the old contents is left behind in the file.
    EXPECT_EQ(board.root.read_file(flash(2)), "UBOOT");
    EXPECT_FALSE(board.root.exists(image(2)));
    EXPECT_EQ(board.root.read_file(flash(1)), "FLASH1");
    // The first dd is the failed one. The failure neither keeps image 2 from being written nor
    // skips the final sync.
    EXPECT_EQ(board.root.read_file("tools.log"), "dd\ndd\nsync\n");
}

// An empty image, or one larger than its partition (env 256 KiB, idblock
// 512 KiB, uboot 2 MiB, recovery 16 MiB on the simulated flash), is not
// written and stays; the other images are written; the result is -1.
TEST_F(WebUpgrade, EmptyOrOversizedImagesAreRefused) {
    struct Case {
        const char *name;
        int refused;          // the image that must not be written
        size_t refused_size;
        int fine;             // an image written beside it
        size_t fine_size;
    };
    // The limits are tested from both sides: 262145 bytes is one too many for env and 2097153 one
    // too many for uboot, while the idblock image of 524288 bytes fills its partition exactly and
    // must be written.
    const std::vector<Case> cases = {
        {"empty env", 0, 0, 2, 100},
        {"env one byte too large", 0, 256 * 1024 + 1, 3, 256 * 1024},
        {"uboot one byte too large", 2, 2048 * 1024 + 1, 1, 512 * 1024},
    };
    board.start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Needed between rounds: the first case writes partition 2, and the third expects to find
        // "FLASH2" there after its refusal.
        for (int i = 0; i < 4; ++i) board.root.write_file(flash(i), "FLASH" + std::to_string(i));
        board.root.write_file(image(c.refused), std::string(c.refused_size, 'r'));
        board.root.write_file(image(c.fine), std::string(c.fine_size, 'f'));
        HttpResponse r = board.get("/system/upgrade");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "-1");
        EXPECT_EQ(board.root.read_file(flash(c.refused)), "FLASH" + std::to_string(c.refused));
        EXPECT_EQ(board.root.read_file(image(c.refused)).size(), c.refused_size);
        EXPECT_EQ(board.root.read_file(flash(c.fine)), std::string(c.fine_size, 'f'));
        EXPECT_FALSE(board.root.exists(image(c.fine)));
        // The log names the image by its path on the board, without the test's root directory, and
        // gives its size, as in "/userdata/firmware/env.img refused: 0 bytes". The line may arrive
        // after the reply, hence the wait.
        EXPECT_TRUE(board.visiond().wait_err("]:/" + image(c.refused) + " refused: " +
                                                 std::to_string(c.refused_size) + " bytes",
                                             scaled(std::chrono::seconds(5))))
            << board.visiond().err();
        // A refused image stays by design. Left here, the oversized env would make the next case
        // answer -1 by itself and hide whether uboot was refused.
        board.root.remove(image(c.refused));
    }
}

class WebChpasswd : public ::testing::Test {
  protected:
    void SetUp() override { board.start(); }
    // Authenticates with board.password, so after a successful change a test must update that
    // field before it calls this again.
    HttpResponse change(const std::string &body, const std::string &method = "POST") {
        HttpRequest r = board.request("/system/chpasswd");
        r.method = method;
        r.body = body;
        return http_request(r);
    }
    WebBoard board;
};

TEST_F(WebChpasswd, NewPasswordHoldsFromTheNextRequest) {
    // 19 characters is the longest password taken and one the shortest; the next test has 20 and
    // none refused.
    for (const std::string &next : {std::string("abc123"), std::string(19, 'p'), std::string("x")}) {
        SCOPED_TRACE(next);
        HttpResponse r = change("password=" + next);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "text/plain");
        EXPECT_EQ(r.body, "0");
        // board.password is still the previous password here, and it must stop working at once,
        // without a restart.
        EXPECT_FALSE(accepted(board, board.password));
        board.password = next;
        EXPECT_TRUE(accepted(board, next));
        EXPECT_TRUE(is_one_password_line(board.root.read_file("userdata/password")));
    }
    // The field is found between others, and %20 is decoded before the password is stored.
    HttpResponse r = change("other=1&password=with%20blank&more=2");
    EXPECT_EQ(r.body, "0");
    EXPECT_TRUE(accepted(board, "with blank"));
}

TEST_F(WebChpasswd, UnusablePasswordsLeaveTheFileAsItWas) {
    std::string before = board.root.read_file("userdata/password");
    // The length is judged after decoding: 19 letters and "%41" make 20 characters, one too many.
    // A zero byte is refused in the middle, alone and at the end, so a password is never quietly
    // cut short at it.
    const std::vector<std::string> bodies = {"", "other=abc", "password=", "password=&x=1",
                                             "password=" + std::string(20, 'q'),
                                             "password=" + std::string(19, 'q') + "%41",
                                             "password=a%00b", "password=%00", "password=abc%00"};
    for (const std::string &body : bodies) {
        SCOPED_TRACE("body [" + body + "]");
        HttpResponse r = change(body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, kBadRequestBody);
        EXPECT_EQ(board.root.read_file("userdata/password"), before);
    }
    HttpResponse get = change("", "GET");  // no body at all
    EXPECT_EQ(get.status, 400);
    EXPECT_EQ(get.body, kBadRequestBody);
    // The password itself would be usable; the body of 5017 bytes is what gets it refused, and the
    // file must stay as it was.
    HttpResponse big = change("password=abc&pad=" + std::string(5000, 'z'));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, web_error_body(413, "Request Entity Too Large", "Payload Too Large"));
    EXPECT_EQ(board.root.read_file("userdata/password"), before);
    EXPECT_TRUE(accepted(board, kWebDefaultPassword));
}

TEST_F(WebChpasswd, PasswordAppearsInNoOutput) {
    ASSERT_EQ(change("password=Zq7SecretWord").body, "0");
    board.password = "Zq7SecretWord";
    // A refused password must stay out of the output too. The run of Ys searched for below is
    // shorter than the 25 sent, so a copy that was cut short is also found.
    ASSERT_EQ(change("password=" + std::string(25, 'Y')).status, 400);
    // Logs in with the new password before the output is read, so the search covers a use of the
    // password as well as its change.
    ASSERT_TRUE(accepted(board, "Zq7SecretWord"));
    for (const std::string &text : {board.visiond().out(), board.visiond().err(), board.root.read_file("userdata/password")}) {
        EXPECT_EQ(text.find("Zq7SecretWord"), std::string::npos);
        EXPECT_EQ(text.find("YYYYYYYYYYYYYYYYYYY"), std::string::npos);
    }
}

// Password changes and erases from many clients at once must leave the file
// whole. All write the same line (the default password is the one being
// set), so every request must pass the gate and succeed, and the file must
// hold exactly that line afterwards.
TEST(WebPasswordWrites, ConcurrentChangesAndErasesKeepTheFileWhole) {
    WebBoard board;
    const std::string password = "same-for-all";
    board.password = password;
    board.start({{"VISIOND_DEFAULT_PASSWORD", password}});
    // The reference for each round. With the default equal to the password being set, an erase and
    // a change both have to produce this very line.
    const std::string line = board.root.read_file("userdata/password");
    ASSERT_TRUE(is_one_password_line(line));

    // Unserialised, CivetWeb's rewrites share one temporary file: a file left
    // empty or missing, writes that report failure, gates that find no file.
    for (int round = 0; round < 6; ++round) {
        std::atomic<int> failures{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < 6; ++t) {
            // t is captured by value because the loop goes on changing it while the threads run.
            // Clients 0 and 3 erase and the other four change the password, so a round mixes 12
            // erases with 24 changes. board.password is not modified while they run.
            clients.emplace_back([&, t] {
                for (int i = 0; i < 6; ++i) {
                    HttpRequest erase = board.anonymous("/system/erase");
                    erase.method = "POST";
                    HttpResponse r = (t % 3 == 0) ? http_request(erase)
                                                  : board.post("/system/chpasswd", "password=" + password);
                    if (r.status != 200 || r.body != "0") ++failures;
                }
            });
        }
        // The file is judged only after the clients have finished, when no write can still be
        // under way.
        for (auto &c : clients) c.join();
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(board.root.read_file("userdata/password"), line);
        // grep succeeds when it finds a name starting with ".password.", so a nonzero status means
        // none is left. ls needs -A to list such dot files.
        EXPECT_NE(run_shell("ls -A " + board.root.path("userdata") + " | grep -q '^\\.password\\.'"), 0)
            << "a temporary file of a write was left";
    }
    EXPECT_TRUE(accepted(board, password));
}

}  // namespace
