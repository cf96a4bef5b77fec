// SPDX-License-Identifier: MIT
// Fault injection and the trace of the media calls: every call asks for its
// fault under its own name, in the three forms, and leaves one trace line.
#include <functional>
#include <string>
#include <vector>

#include "sim_media_fixture.h"

namespace {

using simtest::Media;

using Faults = Media;

// The same value is spelled out in the rule and in the expected trace text below, so the three
// must change together.
constexpr RK_S32 kCode = 0x1234;

// One call of each media function whose result a caller checks.
struct Call {
    // Serves three times: in the rule that injects the fault, as the prefix of the trace line, and
    // as the label of a failed check.
    const char *name;
    std::function<RK_S32()> run;
};

std::vector<Call> all_calls() {
    // Static, so that the lambdas can use these records without capturing them and the records are
    // still there when the calls run after this function has returned.
    static VI_DEV_ATTR_S dev{};
    static VI_DEV_BIND_PIPE_S bind{};
    static VI_CHN_ATTR_S chn = simtest::camera_attr();
    static VIDEO_FRAME_INFO_S frame{};
    static VENC_CHN_ATTR_S venc = simtest::encoder_attr();
    static VENC_RECV_PIC_PARAM_S recv{-1};
    static VENC_PACK_S pack{};
    static VENC_STREAM_S stream{&pack, 0, 0};
    static RGN_ATTR_S rgn{};
    static RGN_CHN_ATTR_S rgn_chn{};
    static RGN_CANVAS_INFO_S canvas{};
    static MPP_CHN_S vi{RK_ID_VI, 0, 1};
    return {
        {"RK_MPI_SYS_Init", [] { return RK_MPI_SYS_Init(); }},
        {"RK_MPI_SYS_UnBind", [] { return RK_MPI_SYS_UnBind(&vi, &simtest::kVencChn); }},
        {"RK_MPI_VI_GetDevAttr", [] { return RK_MPI_VI_GetDevAttr(0, &dev); }},
        {"RK_MPI_VI_SetDevAttr", [] { return RK_MPI_VI_SetDevAttr(0, &dev); }},
        {"RK_MPI_VI_GetDevIsEnable", [] { return RK_MPI_VI_GetDevIsEnable(0); }},
        {"RK_MPI_VI_EnableDev", [] { return RK_MPI_VI_EnableDev(0); }},
        {"RK_MPI_VI_SetDevBindPipe", [] { return RK_MPI_VI_SetDevBindPipe(0, &bind); }},
        {"RK_MPI_VI_SetChnAttr", [] { return RK_MPI_VI_SetChnAttr(0, 1, &chn); }},
        {"RK_MPI_VI_EnableChn", [] { return RK_MPI_VI_EnableChn(0, 1); }},
        {"RK_MPI_VI_GetChnFrame", [] { return RK_MPI_VI_GetChnFrame(0, 1, &frame, -1); }},
        {"RK_MPI_VI_ReleaseChnFrame", [] { return RK_MPI_VI_ReleaseChnFrame(0, 1, &frame); }},
        {"RK_MPI_VI_DisableChn", [] { return RK_MPI_VI_DisableChn(0, 1); }},
        {"RK_MPI_VI_DisableDev", [] { return RK_MPI_VI_DisableDev(0); }},
        {"RK_MPI_VENC_CreateChn", [] { return RK_MPI_VENC_CreateChn(0, &venc); }},
        {"RK_MPI_VENC_StartRecvFrame", [] { return RK_MPI_VENC_StartRecvFrame(0, &recv); }},
        {"RK_MPI_VENC_SendFrame", [] { return RK_MPI_VENC_SendFrame(0, &frame, 0); }},
        {"RK_MPI_VENC_GetStream", [] { return RK_MPI_VENC_GetStream(0, &stream, 0); }},
        {"RK_MPI_VENC_ReleaseStream", [] { return RK_MPI_VENC_ReleaseStream(0, &stream); }},
        {"RK_MPI_VENC_StopRecvFrame", [] { return RK_MPI_VENC_StopRecvFrame(0); }},
        {"RK_MPI_VENC_DestroyChn", [] { return RK_MPI_VENC_DestroyChn(0); }},
        {"RK_MPI_RGN_Create", [] { return RK_MPI_RGN_Create(0, &rgn); }},
        {"RK_MPI_RGN_GetCanvasInfo", [] { return RK_MPI_RGN_GetCanvasInfo(0, &canvas); }},
        {"RK_MPI_RGN_UpdateCanvas", [] { return RK_MPI_RGN_UpdateCanvas(0); }},
        {"RK_MPI_RGN_AttachToChn", [] { return RK_MPI_RGN_AttachToChn(0, &simtest::kVencChn, &rgn_chn); }},
        {"RK_MPI_RGN_DetachFromChn", [] { return RK_MPI_RGN_DetachFromChn(0, &simtest::kVencChn); }},
        {"RK_MPI_RGN_Destroy", [] { return RK_MPI_RGN_Destroy(0); }},
        {"RK_MPI_SYS_Exit", [] { return RK_MPI_SYS_Exit(); }},
    };
}

// Nothing is brought up here, not even the system. Each call must therefore look for its injected
// fault before it checks any state, or it would answer with an error of its own. The get with
// time-out -1 must not start to wait either.
TEST_F(Faults, EveryCallFailsWithItsInjectedCodeAndTracesIt) {
    for (const Call &c : all_calls()) {
        SCOPED_TRACE(c.name);
        sim::faults_set(std::string(c.name) + "=0x1234");
        // Cleared right before the call, so the single line expected below belongs to this call.
        sim::trace_clear();
        EXPECT_EQ(c.run(), kCode);
        std::vector<std::string> lines = sim::trace_lines();
        ASSERT_EQ(lines.size(), 1u);
        // The space after the name keeps a longer name with the same beginning from passing.
        EXPECT_EQ(lines[0].rfind(std::string(c.name) + " ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(" -> 0x1234"), std::string::npos) << lines[0];
    }
}

TEST_F(Faults, BufferAddressesFailToNothing) {
    bring_up_camera();
    VIDEO_FRAME_INFO_S frame{};
    ASSERT_EQ(RK_MPI_VI_GetChnFrame(0, 1, &frame, -1), 0);
    // These two calls return an address and not a code, so the injected value 1 only switches the
    // failure on, which shows as 0 or nullptr. A comma separates the rules.
    sim::faults_set("RK_MPI_MB_Handle2PhysAddr=1,RK_MPI_MB_Handle2VirAddr=1");
    EXPECT_EQ(RK_MPI_MB_Handle2PhysAddr(frame.stVFrame.pMbBlk), 0u);
    EXPECT_EQ(RK_MPI_MB_Handle2VirAddr(frame.stVFrame.pMbBlk), nullptr);
    // An empty text removes all rules; the same handle then resolves again, so the failure did not
    // harm the block.
    sim::faults_set("");
    EXPECT_NE(RK_MPI_MB_Handle2PhysAddr(frame.stVFrame.pMbBlk), 0u);
    int not_a_block = 0;
    // A pointer that is no media block must be answered with nullptr.
    EXPECT_EQ(RK_MPI_MB_Handle2VirAddr(&not_a_block), nullptr);
    ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), 0);
}

TEST_F(Faults, CountedFormsHitTheNamedCalls) {
    bring_up_camera();
    struct Case {
        const char *rule;
        // A plain rule fails every call, "@3" fails the third and all later ones, and "#2" fails
        // the second alone.
        std::vector<bool> fails;  // calls 1..5
    } cases[] = {
        {"RK_MPI_VI_GetChnFrame=0xA000800E", {true, true, true, true, true}},
        {"RK_MPI_VI_GetChnFrame=0xA000800E@3", {false, false, true, true, true}},
        {"RK_MPI_VI_GetChnFrame=0xA000800E#2", {false, true, false, false, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        // Setting a rule starts its count anew: in the second case the first two calls pass
        // although five calls were made in the case before.
        sim::faults_set(c.rule);
        for (size_t i = 0; i < c.fails.size(); ++i) {
            VIDEO_FRAME_INFO_S frame{};
            RK_S32 rc = RK_MPI_VI_GetChnFrame(0, 1, &frame, -1);
            EXPECT_EQ(rc != 0, c.fails[i]) << "call " << i + 1;
            // Each frame that was handed out goes back at once. Five calls without releases would
            // reach the depth limit, and a get with time-out -1 would then wait for ever.
            if (rc == 0) {
                ASSERT_EQ(RK_MPI_VI_ReleaseChnFrame(0, 1, &frame), 0);
            }
        }
        EXPECT_EQ(sim::camera_counts().held, 0u);  // a failed get holds nothing
    }
}

TEST_F(Faults, TeardownCallsAreTracedInOrder) {
    bring_up_camera();
    bring_up_encoder();
    bring_up_region();
    // Drops the lines of the bring-up, so the list below holds the teardown alone.
    sim::trace_clear();
    MPP_CHN_S vi{RK_ID_VI, 0, 1};
    // The region goes first, then the binding, the camera channel, the encoder and the device; the
    // system exit comes last because it ends the state the other calls need.
    EXPECT_EQ(RK_MPI_RGN_DetachFromChn(0, &simtest::kVencChn), 0);
    EXPECT_EQ(RK_MPI_RGN_Destroy(0), 0);
    EXPECT_EQ(RK_MPI_SYS_UnBind(&vi, &simtest::kVencChn), 0);
    EXPECT_EQ(RK_MPI_VI_DisableChn(0, 1), 0);
    EXPECT_EQ(RK_MPI_VENC_StopRecvFrame(0), 0);
    EXPECT_EQ(RK_MPI_VENC_DestroyChn(0), 0);
    EXPECT_EQ(RK_MPI_VI_DisableDev(0), 0);
    EXPECT_EQ(RK_MPI_SYS_Exit(), 0);
    // The triples are the fields of an MPP_CHN_S in order, so (8,0,1) is vi and (4,0,0) is
    // kVencChn. RK_MPI_SYS_Exit has no arguments, so its result follows the name directly.
    std::vector<std::string> want = {
        "RK_MPI_RGN_DetachFromChn 0 (4,0,0) -> 0x0", "RK_MPI_RGN_Destroy 0 -> 0x0",
        "RK_MPI_SYS_UnBind (8,0,1) (4,0,0) -> 0x0",  "RK_MPI_VI_DisableChn 0 1 -> 0x0",
        "RK_MPI_VENC_StopRecvFrame 0 -> 0x0",        "RK_MPI_VENC_DestroyChn 0 -> 0x0",
        "RK_MPI_VI_DisableDev 0 -> 0x0",             "RK_MPI_SYS_Exit -> 0x0",
    };
    // Compares the complete list: a missing, extra or swapped line fails the test.
    EXPECT_EQ(sim::trace_lines(), want);
}

}  // namespace
