// SPDX-License-Identifier: MIT
// Register access, register lists, chip identification, the streaming
// switch and the control writes.
#include "fixture.h"

#include <cerrno>

namespace {

// Runs driver helpers against a simulated board and compares the recorded bus traffic with exact
// expectations. A test prepares the board, may install a fault that decides how transfers end,
// makes its call and then reads the shared sim::world() through its transfers, writes, trace or
// log. The register and identification tests need no more than client(); the stream and control
// tests run probe() first, as they use the sub-device or its control handler. Tests that loop over
// cases reset the world or clear its records each time, so one case does not see another's
// traffic.
struct i2c_client* client()
{
    return &sim::world().client;
}

using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

class RegisterTest : public DriverTest {};

TEST_F(RegisterTest, WriteIsOneTwoByteMessageWithTheClientsAddressAndFlags)
{
    sim::Board board;
    // Differs from the 0x30 that the read test sees on an otherwise unchanged board, so an address
    // fixed in the helper would fail here.
    board.addr = 0x21;
    board.client_flags = 0x04;  // I2C_CLIENT_PEC: passed on as is
    sim::reset(board);

    ASSERT_EQ(0, kvt_write_reg(client(), 0x6b, 0x08));

    const auto& transfers = sim::world().transfers;
    ASSERT_EQ(1u, transfers.size());
    ASSERT_EQ(1u, transfers[0].size());
    const sim::I2cMsg& msg = transfers[0][0];
    EXPECT_EQ(0x21, msg.addr);
    EXPECT_EQ(0x04, msg.flags);
    EXPECT_EQ(2, msg.len);
    EXPECT_EQ((std::vector<uint8_t>{0x6b, 0x08}), msg.data);
    EXPECT_EQ(0x08, sim::world().regs[0x6b]);
}

TEST_F(RegisterTest, ReadIsRegisterWriteThenOneByteReadWithTheReadFlagAdded)
{
    sim::Board board;
    board.client_flags = 0x04;
    sim::reset(board);
    sim::world().regs[0x4a] = 0x80;

    uint8_t val = 0;
    ASSERT_EQ(0, kvt_read_reg(client(), 0x4a, &val));
    EXPECT_EQ(0x80, val);

    const auto& transfers = sim::world().transfers;
    ASSERT_EQ(1u, transfers.size());
    // Both messages belong to one transfer, so no other transfer can come between selecting the
    // register and reading it.
    ASSERT_EQ(2u, transfers[0].size());
    EXPECT_EQ(0x30, transfers[0][0].addr);
    EXPECT_EQ(0x04, transfers[0][0].flags);
    EXPECT_EQ(1, transfers[0][0].len);
    EXPECT_EQ(std::vector<uint8_t>{0x4a}, transfers[0][0].data);
    EXPECT_EQ(0x30, transfers[0][1].addr);
    EXPECT_EQ(0x04 | I2C_M_RD, transfers[0][1].flags);
    EXPECT_EQ(1, transfers[0][1].len);
}

// A transfer result is passed on unchanged when negative; a transfer that
// completed fewer messages than asked is an I/O error, never a success.
TEST_F(RegisterTest, FailedTransfersGiveTheirErrorAndReadsStoreNothing)
{
    struct Case {
        int fate;
        int expected;
    };
    for (Case c : {Case{-EIO, -EIO}, Case{-ENXIO, -ENXIO}, Case{-EAGAIN, -EAGAIN}, Case{0, -EIO},
                   Case{1, -EIO}}) {
        SCOPED_TRACE("transfer fate " + std::to_string(c.fate));
        sim::reset();
        int fate = c.fate;
        sim::set_i2c_fault(
            [fate](const std::vector<sim::I2cMsg>&) -> std::optional<int> { return fate; });

        // A marker that reveals any store on failure, even one that merely clears the byte to 0.
        uint8_t val = 0x5a;
        EXPECT_EQ(c.expected, kvt_read_reg(client(), 0xfc, &val));
        EXPECT_EQ(0x5a, val) << "byte stored despite the failure";

        if (c.fate > 0)
            continue;  // a write is one message: one completed is a success
        EXPECT_EQ(c.expected, kvt_write_reg(client(), 0x10, 0x01));
        EXPECT_TRUE(sim::writes().empty());
    }
}

TEST_F(RegisterTest, ListWhoseFirstEntryIsTheEndWritesNothing)
{
    EXPECT_EQ(0, kvt_write_mode_regs(client()));
    // Register number 0xff ends a list. The entry behind it would appear in the trace if the end
    // were missed.
    const u8 only_end[][2] = {{0xff, 0x00}, {0x10, 0x01}};
    EXPECT_EQ(0, kvt_write_array(client(), only_end));
    EXPECT_TRUE(sim::trace().empty());
}

TEST_F(RegisterTest, ListWaitsOnDelayEntriesAndStopsAtTheEnd)
{
    // 0xfe is a wait, not a register: the trace shows 1000..2000 microseconds although the entry
    // carries 0x33. The value beside 0xff does not matter either, and 0x12 is never written.
    const u8 list[][2] = {{0x10, 0x01}, {0xfe, 0x33}, {0x11, 0x02}, {0xff, 0x44}, {0x12, 0x03}};
    EXPECT_EQ(0, kvt_write_array(client(), list));
    EXPECT_EQ((Events{"i2c write 10=01", "usleep 1000..2000", "i2c write 11=02"}), sim::trace());
}

TEST_F(RegisterTest, ListStopsAtTheFirstFailedWriteWithItsError)
{
    const u8 list[][2] = {{0x10, 0x01}, {0x11, 0x02}, {0x12, 0x03}, {0xff, 0x00}};
    // The write to 0x12 must not be tried after this failure. The start, stop and control pairs
    // tested below behave differently: they make their second write even when the first fails.
    sim::set_i2c_fault(sim::fail_write(0x11, -ENXIO));
    EXPECT_EQ(-ENXIO, kvt_write_array(client(), list));
    EXPECT_EQ((Events{"i2c write 10=01", "i2c write 11=02 -> -6"}), sim::trace());
}

TEST_F(RegisterTest, InitialisationListIsFortyFiveWritesInOrder)
{
    EXPECT_EQ(0, kvt_write_global_regs(client()));
    Writes writes = sim::writes();
    EXPECT_EQ(45u, writes.size());
    EXPECT_EQ(init_list(), writes);
    // A delay entry would add a usleep event to the trace but nothing to the writes, so equal
    // counts rule one out.
    EXPECT_EQ(45u, sim::trace().size()) << "nothing but the writes";
}

struct IdCase {
    const char* name;
    uint8_t high, low;
    sim::I2cFault fault;
    int result;
    // An empty text means that no line may be logged; such a case ends before the read order is
    // checked.
    sim::LogLine log;
};

// One matching byte is enough: 0x20/0x00 and 0x00/0xa1 both return 0, while 0x21/0xa2 gives
// -EINVAL and is logged as 0x21a2. A single failed read returns its own error without a log line;
// two failed reads end as id 0x0000 with -EINVAL.
TEST_F(RegisterTest, ChipIdentification)
{
    const IdCase cases[] = {
        // An accepted chip is logged at debug level only: no line here.
        {"both match", 0x20, 0xa1, nullptr, 0, {}},
        {"high byte alone", 0x20, 0x00, nullptr, 0, {}},
        {"low byte alone", 0x00, 0xa1, nullptr, 0, {}},
        {"neither", 0x21, 0xa2, nullptr, -EINVAL,
         {LOGLEVEL_ERR, "4-0030", "Wrong camera sensor id(0x21a2)"}},
        {"both reads fail", 0x20, 0xa1,
         [](const std::vector<sim::I2cMsg>& m) -> std::optional<int> {
             // A register read is a transfer of two messages and a write has one, so this fails
             // the reads alone.
             return m.size() == 2 ? std::optional<int>(-EIO) : std::nullopt;
         },
         -EINVAL,
         {LOGLEVEL_ERR, "4-0030", "Wrong camera sensor id(0x0000)"}},
        {"high read fails", 0x20, 0xa1, sim::fail_read(0xfc, -EIO), -EIO, {}},
        {"low read fails", 0x20, 0xa1, sim::fail_read(0xfd, -ENXIO), -ENXIO, {}},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Board board;
        board.chip_id_h = c.high;
        board.chip_id_l = c.low;
        sim::reset(board);
        // Installed for each case, null included, so that no fault is carried over from the case
        // before.
        sim::set_i2c_fault(c.fault);

        EXPECT_EQ(c.result, kvt_check_sensor_id(client()));
        std::vector<sim::LogLine> log = sim::log();
        if (c.log.text.empty()) {
            EXPECT_TRUE(log.empty());
            continue;
        }
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ(c.log.level, log[0].level);
        EXPECT_EQ(c.log.device, log[0].device);
        EXPECT_EQ(c.log.text, log[0].text);
        Events trace = sim::trace();
        ASSERT_LE(2u, trace.size());
        EXPECT_EQ("i2c read fc", trace[0].substr(0, 11)) << "high byte first";
        EXPECT_EQ("i2c read fd", trace[1].substr(0, 11));
    }
}

class StreamSwitchTest : public DriverTest {};

TEST_F(StreamSwitchTest, StartAndStopWriteTheirPairsInOrder)
{
    ASSERT_NO_FATAL_FAILURE(probe());
    EXPECT_EQ(0, kvt_start_stream(sd()));
    EXPECT_EQ(0, kvt_stop_stream(sd()));
    EXPECT_EQ((Writes{{0xe8, 0x10}, {0x5d, 0xff}, {0x5d, 0x00}, {0xe8, 0x11}}), sim::writes());
}

// The one fault covers both positions: 0xe8 is the first write of the start pair but the second of
// the stop pair.
TEST_F(StreamSwitchTest, BothWritesAreMadeWhenTheFirstFails)
{
    ASSERT_NO_FATAL_FAILURE(probe());
    sim::set_i2c_fault(sim::fail_write(0xe8, -EIO));
    EXPECT_EQ(-EIO, kvt_start_stream(sd()));
    EXPECT_EQ(-EIO, kvt_stop_stream(sd()));
    EXPECT_EQ((Events{"i2c write e8=10 -> -5", "i2c write 5d=ff", "i2c write 5d=00",
                      "i2c write e8=11 -> -5"}),
              sim::trace());
}

struct CtrlCase {
    const char* name;
    uint32_t id;
    int32_t before;  // set first when the value must differ from the current one
    int32_t value;
    Writes writes;
};

class ControlWriteTest : public DriverTest {};

TEST_F(ControlWriteTest, ControlsWriteTheirRegisters)
{
    // The vblank registers take the 480 active lines plus the blanking: 65054 + 480 = 65534 =
    // 0xfffe, and 100 + 480 = 580 = 0x0244. Exposure is split into high and low byte. The 0x6f
    // values fit the gain divided by 4, rounded down, times 3: for 63 that is 15 * 3 = 45 = 0x2d.
    const CtrlCase cases[] = {
        {"vblank at its maximum", V4L2_CID_VBLANK, -1, 65054, {{0x29, 0xff}, {0x28, 0xfe}}},
        {"vblank 100", V4L2_CID_VBLANK, -1, 100, {{0x29, 0x02}, {0x28, 0x44}}},
        {"exposure 2048", V4L2_CID_EXPOSURE, -1, 2048, {{0x6b, 0x08}, {0x6c, 0x00}}},
        {"exposure 4", V4L2_CID_EXPOSURE, -1, 4, {{0x6b, 0x00}, {0x6c, 0x04}}},
        {"gain 1", V4L2_CID_ANALOGUE_GAIN, 2, 1, {{0x6a, 0x01}, {0x6f, 0x00}}},
        {"gain 4", V4L2_CID_ANALOGUE_GAIN, -1, 4, {{0x6a, 0x04}, {0x6f, 0x03}}},
        {"gain 7", V4L2_CID_ANALOGUE_GAIN, -1, 7, {{0x6a, 0x07}, {0x6f, 0x03}}},
        {"gain 63", V4L2_CID_ANALOGUE_GAIN, -1, 63, {{0x6a, 0x3f}, {0x6f, 0x2d}}},
        {"colour bar 1", V4L2_CID_TEST_PATTERN, -1, 1, {{0x4a, 0x80}}},
        {"colour bar 2", V4L2_CID_TEST_PATTERN, -1, 2, {{0x4a, 0x80}}},
        {"colour bar 3", V4L2_CID_TEST_PATTERN, -1, 3, {{0x4a, 0x80}}},
        {"colour bar 4", V4L2_CID_TEST_PATTERN, -1, 4, {{0x4a, 0x80}}},
        {"pattern off", V4L2_CID_TEST_PATTERN, 3, 0, {{0x4a, 0x00}}},
    };
    ASSERT_NO_FATAL_FAILURE(probe());
    for (const CtrlCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework does not call the driver for an unchanged value. Gain is already 1 after
        // probe, so that case goes through 2 first; -1 means no such step.
        if (c.before >= 0) {
            ASSERT_EQ(0, sim::set_control(c.id, c.before));
        }
        sim::clear_records();
        EXPECT_EQ(0, sim::set_control(c.id, c.value));
        EXPECT_EQ(c.writes, sim::writes());
    }
}

TEST_F(ControlWriteTest, BothWritesAreMadeAndAFailureIsReturned)
{
    ASSERT_NO_FATAL_FAILURE(probe());
    sim::set_i2c_fault(sim::fail_write(0x6b, -EIO));
    EXPECT_EQ(-EIO, sim::set_control(V4L2_CID_EXPOSURE, 300));
    // 300 is 0x012c, so the low byte 0x2c still goes out after the high byte 0x01 has failed.
    EXPECT_EQ((Events{"i2c write 6b=01 -> -5", "i2c write 6c=2c"}), sim::trace());
    EXPECT_EQ(520, v4l2_ctrl_find(sim::ctrl_handler(), V4L2_CID_EXPOSURE)->val)
        << "the framework keeps the old value of a failed set";
}

TEST_F(ControlWriteTest, UnhandledIdWarnsAndSucceedsWithoutWriting)
{
    ASSERT_NO_FATAL_FAILURE(probe());
    // Built by hand and given straight to the callback, which bypasses the framework's own lookup
    // and range checks.
    v4l2_ctrl ctrl{};
    ctrl.handler = sim::ctrl_handler();
    ctrl.id = V4L2_CID_GAIN;
    ctrl.val = 7;
    EXPECT_EQ(0, kvt_set_ctrl(&ctrl));
    EXPECT_TRUE(sim::writes().empty());
    std::vector<sim::LogLine> log = sim::log();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(LOGLEVEL_WARNING, log[0].level);
    EXPECT_EQ("kv7c3x_set_ctrl Unhandled id:0x980913, val:0x7", log[0].text);
}

}  // namespace
