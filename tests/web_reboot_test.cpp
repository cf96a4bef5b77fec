// SPDX-License-Identifier: MIT
// "/system/reboot": the board's reboot ends visiond, and what was
// acknowledged before is on storage, flushed before the power goes.
#include <gtest/gtest.h>

#include <string>

#include "web_board.h"

using namespace testing_support;

namespace {

TEST(WebReboot, EndsTheServiceAfterFlushingAcknowledgedUploads) {
    WebBoard board;
    // Record the order of the flush and the reboot; the board's own reboot
    // then cuts visiond's power.
    ASSERT_EQ(run_shell("mv " + board.root.path("bin/reboot") + " " + board.root.path("bin/reboot.board")), 0);
    std::string log = board.root.path("tools.log");
    board.install_tool("sync", "#!/bin/sh\necho sync >> " + log + "\nexec /bin/sync\n");
    board.install_tool("reboot", "#!/bin/sh\necho \"reboot $*\" >> " + log + "\nexec " +
                                     board.root.path("bin/reboot.board") + " \"$@\"\n");
    board.start();

    std::string model(100000, 'm');
    model[777] = 'M';
    HttpResponse up = board.post("/upload/model?name=yolov5.rknn&offset=0", model);
    ASSERT_EQ(up.body, "0");

    HttpRequest reboot = board.request("/system/reboot");
    reboot.timeout_ms = 20000;
    http_request(reboot);  // normally no reply arrives: the board is gone
    EXPECT_EQ(board.visiond().wait_exit(std::chrono::milliseconds(30000)), -1000 - SIGKILL);
    EXPECT_EQ(board.root.read_file("userdata/model/yolov5.rknn"), model);
    EXPECT_EQ(board.root.read_file("tools.log"), "sync\nreboot -nf\n");
}

}  // namespace
