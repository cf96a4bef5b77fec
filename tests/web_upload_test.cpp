// SPDX-License-Identifier: MIT
// Resumable uploads: segments written at their offsets into the model and
// firmware directories, the rules for names and offsets, and the refusals
// that keep a file intact.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "shared_web_board.h"
#include "web_board.h"

using namespace testing_support;

namespace {

// Posts segments to the upload routes of a running board, then checks both the HTTP answer and the
// file under the board root's userdata, so that an answer and its effect are tested together.
// put() is for a segment that must succeed; send() hands back the answer where something else is
// expected. Two kinds of failure are told apart: a request refused for its form or size gets 400
// or 413, while a failed file operation gets status 200 with the body "-1". The last test builds
// its own board, because its file size limit has to be in place before the service starts.
const std::string kBadRequestBody = web_error_body(400, "Bad Request", "Bad Request");

class WebUpload : public SharedWebBoard<WebUpload> {
  protected:
    // The query is passed on as written, with no escaping here, so a test chooses the exact
    // encoding: "%2Fx" and "/x" are different requests.
    HttpResponse send(const std::string &query, const std::string &segment,
                      const std::string &route = "/upload/model") {
        return board().post(route + "?" + query, segment);
    }
    // A segment that must be written: 200 "0".
    void put(const std::string &name, long long offset, const std::string &segment) {
        HttpResponse r = send("name=" + name + "&offset=" + std::to_string(offset), segment);
        // An ASSERT in a helper returns from the helper only: after a failed put() the test is
        // marked as failed but runs on with its next line.
        ASSERT_EQ(r.status, 200);
        ASSERT_EQ(r.body, "0");
    }
    std::string model(const std::string &name) { return board().root.read_file("userdata/model/" + name); }
    bool has_model(const std::string &name) { return board().root.exists("userdata/model/" + name); }
};

TEST_F(WebUpload, FirstSegmentCreatesTheFileAndReportsOnStandardOutput) {
    HttpResponse r = send("name=first.bin&offset=0", "HELLO");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/plain");
    EXPECT_EQ(r.body, "0");
    EXPECT_EQ(model("first.bin"), "HELLO");
    std::string expected = "\nlength=5\n\nname=first.bin\n\npath=" + board().root.dir() +
                           "/userdata/model/first.bin\n\noffset=0\n";
    // The report comes over the service's output, not with the HTTP answer, so it may arrive later
    // and is waited for. Its length=5 is the byte count of "HELLO".
    EXPECT_TRUE(board().visiond().wait_out(expected, std::chrono::milliseconds(10000))) << board().visiond().out();
}

TEST_F(WebUpload, FirmwareRouteWritesTheFirmwareDirectory) {
    HttpResponse r = send("name=uboot.img&offset=0", "UB", "/upload/firmware");
    EXPECT_EQ(r.body, "0");
    EXPECT_EQ(board().root.read_file("userdata/firmware/uboot.img"), "UB");
    // The route alone picks the directory: the same name must not turn up among the models.
    EXPECT_FALSE(has_model("uboot.img"));
}

TEST_F(WebUpload, LaterOffsetsNeedTheFileAndOverwriteOrExtendIt) {
    // A nonzero offset continues an upload, so without a file there is nothing to continue: the
    // answer is "-1" and no file is created.
    HttpResponse r = send("name=absent.bin&offset=4096", "DATA");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "-1");
    EXPECT_FALSE(has_model("absent.bin"));

    put("seg.bin", 0, std::string(4096, 'a'));
    put("seg.bin", 4096, std::string(100, 'b'));
    EXPECT_EQ(model("seg.bin"), std::string(4096, 'a') + std::string(100, 'b'));
    put("seg.bin", 10, "XY");  // overwrites in place
    // Offset 10 replaces bytes 10 and 11. The six bytes from 8 on are therefore "aa", "XY", "aa",
    // and the size stays 4096 + 100 = 4196, which shows that a nonzero offset does not cut the
    // file.
    EXPECT_EQ(model("seg.bin").substr(8, 6), "aaXYaa");
    EXPECT_EQ(model("seg.bin").size(), 4196u);
    put("seg.bin", 0, "NEW");  // starts the file over
    // Offset 0 drops the old contents: 3 bytes remain, not 4196 with a new beginning.
    EXPECT_EQ(model("seg.bin"), "NEW");
}

TEST_F(WebUpload, GapBeyondTheEndReadsAsZero) {
    put("gap.bin", 0, "ab");
    put("gap.bin", 10, "cd");
    // "ab" fills bytes 0 and 1 and "cd" starts at 10, which leaves the eight bytes 2 to 9. They
    // are built with a count because a plain literal would end at its first zero byte.
    EXPECT_EQ(model("gap.bin"), std::string("ab") + std::string(8, '\0') + "cd");
}

TEST_F(WebUpload, EmptySegments) {
    put("empty.bin", 0, "content");
    put("empty.bin", 3, "");
    // An empty segment at offset 3 neither writes nor cuts there, while one at offset 0 still
    // starts the file over and leaves it empty.
    EXPECT_EQ(model("empty.bin"), "content");
    put("empty.bin", 0, "");
    EXPECT_TRUE(has_model("empty.bin"));
    EXPECT_EQ(model("empty.bin"), "");
}

TEST_F(WebUpload, BlanksInNames) {
    put("with+plus", 0, "1");
    put("with%20pct", 0, "2");
    // Both "+" and "%20" in a query stand for a blank, so the files on disk have a real blank in
    // their names.
    EXPECT_EQ(model("with plus"), "1");
    EXPECT_EQ(model("with pct"), "2");
}

TEST_F(WebUpload, NameLengthBound) {
    std::string longest(63, 'n');
    put(longest, 0, "63");
    EXPECT_EQ(model(longest), "63");
    // One character more than the longest name that is taken: it must be refused with 400, and no
    // file of that name may appear.
    std::string too_long(64, 'm');
    HttpResponse r = send("name=" + too_long + "&offset=0", "64");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kBadRequestBody);
    EXPECT_FALSE(has_model(too_long));
}

TEST_F(WebUpload, RefusedNamesWriteNothing) {
    // The victim lies one level above the model directory, where "..%2Fvictim" would lead once
    // decoded. The file x is what "x%00.tail" would hit if the name were cut at its zero byte.
    board().root.write_file("userdata/victim", "keep");
    board().root.write_file("userdata/model/x", "keep");
    // Slashes and dots come both plain and percent-encoded, so the check has to hold for the
    // decoded name. Two dots are refused wherever they stand, even in "a..b", where they are no
    // step to the parent directory.
    const std::vector<std::string> names = {"a/b",       "/x",      "x/",     "%2Fx",   "..",       "..%2Fvictim",
                                            "%2E%2E",    "a..b",    "..x",    "x..",    "...",      "sub%2F..%2F..%2Fvictim",
                                            "x%00.tail", ""};
    for (const std::string &name : names) {
        SCOPED_TRACE("name [" + name + "]");
        HttpResponse r = send("name=" + name + "&offset=0", "EVIL");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, kBadRequestBody);
    }
    EXPECT_EQ(board().root.read_file("userdata/victim"), "keep");
    EXPECT_EQ(model("x"), "keep");
    // A directory "a" would mean that "a/b" was partly acted upon.
    EXPECT_FALSE(board().root.exists("userdata/model/a"));
    EXPECT_FALSE(board().root.exists("userdata/model/..x"));
    EXPECT_FALSE(board().root.exists("userdata/model/x.."));
    EXPECT_FALSE(board().root.exists("userdata/model/a..b"));
}

TEST_F(WebUpload, MissingOrEmptyVariablesAreBadRequests) {
    // An empty value counts as a missing one. The 64 zeros would be the number 0, so it is the
    // length of the text that gets them refused.
    const std::vector<std::string> paths = {"/upload/model",
                                            "/upload/model?name=q.bin",
                                            "/upload/model?offset=0",
                                            "/upload/model?name=q.bin&offset=",
                                            "/upload/model?name=q.bin&offset=" + std::string(64, '0'),
                                            "/upload/firmware?name=q.bin"};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        HttpResponse r = board().post(path, "BODY");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, kBadRequestBody);
    }
    EXPECT_FALSE(has_model("q.bin"));
    EXPECT_FALSE(board().root.exists("userdata/firmware/q.bin"));
}

TEST_F(WebUpload, RequestsWithoutContentLengthAreBadRequests) {
    put("nolen.bin", 0, "old");
    HttpResponse get = board().get("/upload/model?name=nolen.bin&offset=0");
    EXPECT_EQ(get.status, 400);
    EXPECT_EQ(get.body, kBadRequestBody);
    HttpRequest chunked = board().request("/upload/model?name=nolen.bin&offset=0");
    chunked.method = "POST";
    chunked.body = "chunked body";
    // A chunked body carries no Content-Length, so its size is unknown before it has been read;
    // the service reports such a length as -1.
    chunked.headers["Transfer-Encoding"] = "chunked";
    HttpResponse c = http_request(chunked);
    EXPECT_EQ(c.status, 400);
    EXPECT_EQ(model("nolen.bin"), "old");
    EXPECT_TRUE(board().visiond().wait_out("\nlength=-1\n", std::chrono::milliseconds(10000)));
}

TEST_F(WebUpload, OffsetsThatAreNoPositionWriteNothing) {
    put("pos.bin", 0, "0123456789");
    // Only plain decimal digits are a position: no blank, sign, prefix or tail.
    const std::vector<std::string> offsets = {"-1", "-4096", "-16", "abc", "%20", "x12", "2147483648",
                                              "4294967296", "99999999999999999999", "-2147483649",
                                              "0x10", "-0", "0abc", "%202", "%2B4", "6abc", "+0", "0%00",
                                              "1e3", "%0A0"};
    for (const std::string &offset : offsets) {
        SCOPED_TRACE("offset [" + offset + "]");
        HttpResponse r = send("name=pos.bin&offset=" + offset, "EVIL");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, kBadRequestBody);
        // Checked after each offset, since a value misread as 0 would start the file over and
        // leave just "EVIL".
        EXPECT_EQ(model("pos.bin"), "0123456789");
    }
    EXPECT_TRUE(board().visiond().running());
}

TEST_F(WebUpload, OffsetTextIsReadAsADecimalNumber) {
    put("num.bin", 0, "..........");
    // The segment is empty, so the file does not grow to 2 GB; the final comparison shows that it
    // still has its ten bytes.
    put("num.bin", 2147483647, "");  // the largest position, an empty segment
    // Leading zeros do not mean octal. Read as octal, "08" would stop at its first digit and give
    // 0, which would start the file over instead of putting D at byte 8.
    const std::vector<std::pair<std::string, char>> cases = {{"2", 'A'}, {"4", 'B'}, {"0006", 'C'}, {"08", 'D'}};
    for (const auto &c : cases) {
        SCOPED_TRACE("offset [" + c.first + "]");
        HttpResponse r = send("name=num.bin&offset=" + c.first, std::string(1, c.second));
        EXPECT_EQ(r.body, "0");
    }
    EXPECT_EQ(model("num.bin"), "..A.B.C.D.");
    EXPECT_TRUE(board().visiond().wait_out("\noffset=2147483647\n", std::chrono::milliseconds(10000)));
}

TEST_F(WebUpload, SegmentAboveTheBoundIsRefusedBeforeItsBodyIsRead) {
    put("big.bin", 0, "old");
    // The client waits for the go-ahead, which a refusal never gives.
    HttpResponse r = post_incomplete_body(board(), "/upload/model?name=big.bin&offset=0", 16LL * 1024 * 1024 + 1,
                                          16LL * 1024 * 1024 + 1, true);
    EXPECT_EQ(r.status, 413) << r.error;
    EXPECT_EQ(r.body, web_error_body(413, "Request Entity Too Large", "Payload Too Large"));
    EXPECT_EQ(model("big.bin"), "old");
    // The reported length is the announced one, 16 * 1024 * 1024 + 1 = 16777217.
    EXPECT_TRUE(board().visiond().wait_out("\nlength=16777217\n", std::chrono::milliseconds(10000)));
}

TEST_F(WebUpload, SegmentAtTheBoundIsWritten) {
    std::string segment(16 * 1024 * 1024, 's');
    // One odd byte gives the uniform data a position, so that a shifted write shows in the
    // comparison.
    segment[12345] = 'm';
    put("bound.bin", 0, segment);
    EXPECT_EQ(model("bound.bin"), segment);
}

TEST_F(WebUpload, BodyThatEndsEarlyWritesNothing) {
    put("short.bin", 0, "complete old content");
    // The client stops sending: it closes its side, or it stays silent until
    // the request time-out passes.
    for (bool half_close : {true, false}) {
        SCOPED_TRACE(half_close ? "closed" : "silent");
        // 1000 bytes are announced and 500 sent. Offset 0 is the harder case, as starting the file
        // over too soon would lose the old contents.
        HttpResponse r = post_incomplete_body(board(), "/upload/model?name=short.bin&offset=0", 1000, 500, false,
                                              half_close);
        EXPECT_EQ(r.status, 400) << r.error;
        EXPECT_EQ(r.body, kBadRequestBody);
        EXPECT_EQ(model("short.bin"), "complete old content");
    }
    // The same for a later offset with a single byte missing: 999 of 1000 must not be written
    // either.
    HttpResponse r = post_incomplete_body(board(), "/upload/model?name=short.bin&offset=7", 1000, 999, false, true);
    EXPECT_EQ(r.status, 400) << r.error;
    EXPECT_EQ(model("short.bin"), "complete old content");
    // The request has to be refused before its offset is reported.
    EXPECT_EQ(board().visiond().out().find("\noffset=7\n"), std::string::npos);
}

TEST_F(WebUpload, FailedOpenWriteOrCloseAnswersMinusOne) {
    // A full file system: every write to /dev/full fails with ENOSPC.
    ASSERT_EQ(run_shell("ln -s /dev/full " + board().root.path("userdata/model/full.bin")), 0);
    // (Offset 0 writes a new file beside it: see the full-disk test below.)
    HttpResponse full = send("name=full.bin&offset=100", std::string(64 * 1024, 'f'));
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, "-1");
    // So small a segment may sit in a buffer until the file is closed; an error that shows only
    // then must still give "-1".
    full = send("name=full.bin&offset=100", "tiny");
    EXPECT_EQ(full.body, "-1");
    // The target directory gone (as while it is recreated): nothing is created.
    board().root.remove("userdata/firmware");
    HttpResponse r = send("name=env.img&offset=0", "ENV", "/upload/firmware");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "-1");
    EXPECT_FALSE(board().root.exists("userdata/firmware"));
    // Put back because another test of this fixture writes to the firmware directory.
    ASSERT_EQ(run_shell("mkdir " + board().root.path("userdata/firmware")), 0);
}

// A disk that fills during the first segment of a new upload: the answer
// is -1 and the old file is whole (the segment went to a new file beside
// it). The service runs with a file size limit standing in for the full
// disk: a write past it fails (EFBIG) as one past a full disk does.
TEST(WebUploadFullDisk, FailedFirstSegmentKeepsTheOldFile) {
    WebBoard board;
    // Larger than the limit set below, which does not matter here: the file is written before the
    // limit applies.
    const std::string old_labels(20000, 'L');
    board.root.write_file("userdata/model/labels.txt", old_labels);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // 12288 bytes, so the 20000 byte segment fails partway. Only the soft limit is lowered; the
    // hard one stays, which lets the test raise its own limit again without privileges.
    small.rlim_cur = 12 * 1024;
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    // Inherited by the service: the limit, and SIGXFSZ ignored so that a
    // write past it fails rather than ending the process.
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    board.start();
    // The test's own limit and signal action are restored at once; the service already running
    // keeps what it inherited.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    HttpResponse r = board.post("/upload/model?name=labels.txt&offset=0", std::string(20000, 'N'));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "-1");
    const std::string now = board.root.read_file("userdata/model/labels.txt");
    // Compared inside EXPECT_TRUE so that a failure prints a size and eight characters, not two
    // strings of 20000. An L or an N at the start tells the old contents from the new.
    EXPECT_TRUE(now == old_labels) << "the old file now holds " << now.size() << " bytes, starting with "
                                   << now.substr(0, 8);
    // A segment that fits is written and replaces the file.
    r = board.post("/upload/model?name=labels.txt&offset=0", "small");
    EXPECT_EQ(r.body, "0");
    EXPECT_EQ(board.root.read_file("userdata/model/labels.txt"), "small");
}

}  // namespace
