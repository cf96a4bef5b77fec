// SPDX-License-Identifier: MIT
// Failed releases of preview pictures (the platform keeps the pictures, so
// these run in a program of their own).
#include <string>

#include <gtest/gtest.h>

#include "media_log_match.h"
#include "media_test_board.h"
#include "sim_faults.h"

using namespace testing_support;
using namespace media_test;

namespace {

const auto *const kEnv = testing::AddGlobalTestEnvironment(new MediaUp);

// A failed release is reported and still ends the critical section.
TEST(MediaPreviewFault, FailedReleasesAreLoggedAndUnlock) {
    encode_one_frame();
    unsigned char *addr = nullptr;
    int len = 0;
    ASSERT_EQ(rk_preview_jpeg_get(&addr, &len), 0);
    encode_one_frame();
    sim::faults_set("RK_MPI_VENC_ReleaseStream=0xA0048009");
    testing::internal::CaptureStderr();
    EXPECT_EQ(rk_preview_jpeg_release(), static_cast<int>(0xA0048009));
    clear_venc();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(venc_mtx_free());
    EXPECT_TRUE(has_logged(log, "rk_preview_jpeg_release", "service/media/preview.cpp",
                           "\"rk_preview_jpeg_release\", \"RK_MPI_VENC_ReleaseStream fail",
                           "RK_MPI_VENC_ReleaseStream fail a0048009\n"))
        << log;
    EXPECT_TRUE(has_logged(log, "clear_venc", "service/media/preview.cpp", "\"clear_venc\", \"RK_MPI_VENC_ReleaseStream fail",
                           "RK_MPI_VENC_ReleaseStream fail a0048009\n"))
        << log;
    sim::faults_set("");
}

}  // namespace
