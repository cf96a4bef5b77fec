// SPDX-License-Identifier: MIT
// The sub-device's pad, video, core and internal operations, streaming, and
// the mutex that serialises them.
#include "fixture.h"

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// Calls the sub-device operations through the tables the driver registered, as the media framework
// would, and checks answers, stored formats and recorded events. SetUp() probes a sensor before
// each test and leaves no records behind, so a trace holds what the test itself caused. The pad
// tests pass in the fixture's own pad configuration, which stands for the try formats of one file
// handle. The stream tests follow s_stream from runtime resume through the control values to the
// start pair, and back again when a step fails. The final test runs the operations from several
// threads and examines the write order afterwards.
constexpr unsigned kModuleInfoCmd = 0x945356C0u;
// The size is part of the command number: 5203 is 0x1453, and with the read direction bit it
// becomes 0x9453, the upper half of kModuleInfoCmd.
constexpr size_t kModuleInfoSize = 5203;

class SubdevTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // A fatal failure inside probe() would otherwise end only probe() itself. Here it ends
        // SetUp() as well, and GoogleTest then skips the test body, which would use a sub-device
        // that does not exist.
        ASSERT_NO_FATAL_FAILURE(probe());
    }

    const v4l2_subdev_pad_ops* pad() { return sd()->ops->pad; }
    const v4l2_subdev_video_ops* video() { return sd()->ops->video; }

    // Has one element, for pad 0. Using a larger pad number as an index would run past it.
    v4l2_subdev_pad_config cfg[1]{};
};

// A format's colour fields: raw, with the raw colour space's defaults.
void expect_raw_colour(const v4l2_mbus_framefmt& f)
{
    EXPECT_EQ(static_cast<u32>(V4L2_COLORSPACE_RAW), f.colorspace);
    EXPECT_EQ(static_cast<u32>(V4L2_YCBCR_ENC_601), f.ycbcr_enc);
    EXPECT_EQ(static_cast<u32>(V4L2_QUANTIZATION_FULL_RANGE), f.quantization);
    EXPECT_EQ(static_cast<u32>(V4L2_XFER_FUNC_NONE), f.xfer_func);
}

// What a caller may put in a format: every field set to something else.
v4l2_mbus_framefmt foreign_format()
{
    v4l2_mbus_framefmt f;
    // Fills the bytes that the assignments below do not reach, such as the reserved ones, so that
    // a caller's struct stored as it came shows up in a byte comparison.
    memset(&f, 0x5a, sizeof(f));
    f.width = 1920;
    f.height = 1080;
    f.code = MEDIA_BUS_FMT_UYVY8_2X8;
    f.field = V4L2_FIELD_INTERLACED;
    f.colorspace = V4L2_COLORSPACE_SRGB;
    f.ycbcr_enc = V4L2_YCBCR_ENC_709;
    f.quantization = V4L2_QUANTIZATION_LIM_RANGE;
    f.xfer_func = V4L2_XFER_FUNC_SRGB;
    return f;
}

TEST_F(SubdevTest, EnumMbusCodeHasOneCode)
{
    v4l2_subdev_mbus_code_enum code{};
    EXPECT_EQ(0, pad()->enum_mbus_code(sd(), cfg, &code));
    EXPECT_EQ(0x3007u, code.code);
    EXPECT_EQ(static_cast<u32>(MEDIA_BUS_FMT_SBGGR10_1X10), code.code);

    code = {};
    // Callers enumerate by raising the index until they get -EINVAL, so the index after the last
    // entry has to fail.
    code.index = 1;
    EXPECT_EQ(-EINVAL, pad()->enum_mbus_code(sd(), cfg, &code));
}

TEST_F(SubdevTest, EnumFrameSizesHasOneSizeForTheCode)
{
    v4l2_subdev_frame_size_enum fse{};
    fse.code = 0x3007;
    EXPECT_EQ(0, pad()->enum_frame_size(sd(), cfg, &fse));
    EXPECT_EQ(640u, fse.min_width);
    EXPECT_EQ(640u, fse.max_width);
    EXPECT_EQ(480u, fse.min_height);
    EXPECT_EQ(480u, fse.max_height);

    struct Case {
        u32 index, code;
    };
    // Each request has a single reason to be refused: an index past the one size with the right
    // code, or index 0 with a code that is not the mode's.
    for (Case c : {Case{1, 0x3007}, Case{0, MEDIA_BUS_FMT_SRGGB10_1X10}, Case{0, 0}}) {
        SCOPED_TRACE(std::to_string(c.index) + "/" + std::to_string(c.code));
        v4l2_subdev_frame_size_enum bad{};
        bad.index = c.index;
        bad.code = c.code;
        EXPECT_EQ(-EINVAL, pad()->enum_frame_size(sd(), cfg, &bad));
    }
}

TEST_F(SubdevTest, EnumFrameIntervalHasOneInterval)
{
    v4l2_subdev_frame_interval_enum fie{};
    fie.code = 0x3007;
    fie.width = 640;
    fie.height = 480;
    // A non-zero marker, so that the 0 expected below must have been written by the driver.
    fie.reserved[0] = 0xdead;
    EXPECT_EQ(0, pad()->enum_frame_interval(sd(), cfg, &fie));
    EXPECT_EQ(0x3007u, fie.code);
    EXPECT_EQ(640u, fie.width);
    EXPECT_EQ(480u, fie.height);
    // The interval is a duration in seconds: 10000/150000 is 1/15 s, or 15 frames per second.
    EXPECT_EQ(10000u, fie.interval.numerator);
    EXPECT_EQ(150000u, fie.interval.denominator);
    EXPECT_EQ(0u, fie.reserved[0]) << "the mode's HDR mode";

    fie = {};
    fie.index = 1;
    fie.code = 0x3007;
    fie.width = 640;
    fie.height = 480;
    EXPECT_EQ(-EINVAL, pad()->enum_frame_interval(sd(), cfg, &fie));
}

// A code or size that is not the mode's has no interval; the request is not
// rewritten into the mode's.
TEST_F(SubdevTest, EnumFrameIntervalRefusesAnotherCodeOrSize)
{
    struct Case {
        u32 code, width, height;
    };
    // The first three cases each change one field of the valid request, so a check missing for the
    // code, the width or the height shows up by itself.
    const Case cases[] = {
        {MEDIA_BUS_FMT_SRGGB10_1X10, 640, 480},
        {0x3007, 1280, 480},
        {0x3007, 640, 720},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        v4l2_subdev_frame_interval_enum fie{};
        fie.code = c.code;
        fie.width = c.width;
        fie.height = c.height;
        EXPECT_EQ(-EINVAL, pad()->enum_frame_interval(sd(), cfg, &fie));
        EXPECT_EQ(c.code, fie.code);
        EXPECT_EQ(c.width, fie.width);
        EXPECT_EQ(c.height, fie.height);
    }
}

// Raw-sensor user space asks the crop rectangles: all are the mode's array.
TEST_F(SubdevTest, SelectionAnswersTheModesRectangle)
{
    for (u32 target : {u32(V4L2_SEL_TGT_NATIVE_SIZE), u32(V4L2_SEL_TGT_CROP_BOUNDS),
                       u32(V4L2_SEL_TGT_CROP_DEFAULT), u32(V4L2_SEL_TGT_CROP)}) {
        for (u32 which : {u32(V4L2_SUBDEV_FORMAT_ACTIVE), u32(V4L2_SUBDEV_FORMAT_TRY)}) {
            SCOPED_TRACE("target " + std::to_string(target) + " which " + std::to_string(which));
            v4l2_subdev_selection sel{};
            sel.which = which;
            sel.target = target;
            // None of these values belongs to the mode, so left and top cannot pass as 0 by being
            // left untouched.
            sel.r = {7, 9, 11, 13};
            ASSERT_NE(nullptr, pad()->get_selection);
            EXPECT_EQ(0, pad()->get_selection(sd(), cfg, &sel));
            EXPECT_EQ(0, sel.r.left);
            EXPECT_EQ(0, sel.r.top);
            EXPECT_EQ(640u, sel.r.width);
            EXPECT_EQ(480u, sel.r.height);
        }
    }
    v4l2_subdev_selection sel{};
    sel.target = V4L2_SEL_TGT_COMPOSE;
    ASSERT_NE(nullptr, pad()->get_selection);
    EXPECT_EQ(-EINVAL, pad()->get_selection(sd(), cfg, &sel));
    // Back to a target that is accepted, so that the pad number is the only reason left for the
    // refusal.
    sel.target = V4L2_SEL_TGT_CROP;
    sel.pad = 1;
    EXPECT_EQ(-EINVAL, pad()->get_selection(sd(), cfg, &sel));
    EXPECT_TRUE(sim::writes().empty());
}

TEST_F(SubdevTest, ActiveFormatIsTheModeWithChannelZero)
{
    // The active format does not come from the pad configuration, so pad numbers beyond the one
    // element of cfg still give the mode, with the same 0x10 in reserved[0].
    for (u32 p : {0u, 2u, 3u, 7u}) {
        SCOPED_TRACE("pad " + std::to_string(p));
        v4l2_subdev_format fmt{};
        fmt.which = V4L2_SUBDEV_FORMAT_ACTIVE;
        fmt.pad = p;
        fmt.format = foreign_format();
        EXPECT_EQ(0, pad()->get_fmt(sd(), cfg, &fmt));
        EXPECT_EQ(640u, fmt.format.width);
        EXPECT_EQ(480u, fmt.format.height);
        EXPECT_EQ(0x3007u, fmt.format.code);
        EXPECT_EQ(static_cast<u32>(V4L2_FIELD_NONE), fmt.format.field);
        EXPECT_EQ(0x10u, fmt.reserved[0]);
        expect_raw_colour(fmt.format);
    }
}

TEST_F(SubdevTest, SetFormatIsForcedToTheMode)
{
    for (u32 which : {u32(V4L2_SUBDEV_FORMAT_TRY), u32(V4L2_SUBDEV_FORMAT_ACTIVE)}) {
        SCOPED_TRACE(which == V4L2_SUBDEV_FORMAT_TRY ? "try" : "active");
        // The try pass comes first and leaves the mode's format here. Without this reset the
        // active pass could not tell a store from that leftover.
        cfg[0] = {};
        v4l2_subdev_format fmt{};
        fmt.which = which;
        fmt.format = foreign_format();
        EXPECT_EQ(0, pad()->set_fmt(sd(), cfg, &fmt));
        EXPECT_EQ(640u, fmt.format.width);
        EXPECT_EQ(480u, fmt.format.height);
        EXPECT_EQ(0x3007u, fmt.format.code);
        EXPECT_EQ(static_cast<u32>(V4L2_FIELD_NONE), fmt.format.field);
        expect_raw_colour(fmt.format);

        const v4l2_mbus_framefmt& stored = cfg[0].try_fmt;
        if (which == V4L2_SUBDEV_FORMAT_TRY) {
            // Nothing of the caller's format is stored beyond what was accepted.
            v4l2_subdev_format got{};
            got.which = V4L2_SUBDEV_FORMAT_ACTIVE;
            ASSERT_EQ(0, pad()->get_fmt(sd(), cfg, &got));
            // The reference was read into a zeroed struct, so the comparison covers every byte:
            // one 0x5a from foreign_format() left in a reserved field would fail it.
            EXPECT_EQ(0, memcmp(&got.format, &stored, sizeof(stored)))
                << "the stored try format is the mode's format";
            EXPECT_EQ(0, memcmp(&fmt.format, &stored, sizeof(stored)));
        } else {
            EXPECT_EQ(0u, stored.width) << "an active set leaves the try format alone";
        }
    }
    EXPECT_TRUE(sim::writes().empty()) << "a format change writes no register";
}

TEST_F(SubdevTest, TryFormatRoundTripsThroughThePadConfiguration)
{
    v4l2_subdev_format set{};
    set.which = V4L2_SUBDEV_FORMAT_TRY;
    set.format = foreign_format();
    ASSERT_EQ(0, pad()->set_fmt(sd(), cfg, &set));

    v4l2_subdev_format got{};
    got.which = V4L2_SUBDEV_FORMAT_TRY;
    EXPECT_EQ(0, pad()->get_fmt(sd(), cfg, &got));
    EXPECT_EQ(0, memcmp(&cfg[0].try_fmt, &got.format, sizeof(got.format)));
    EXPECT_EQ(640u, got.format.width);
    expect_raw_colour(got.format);
}

// The pad configuration has a single element, so pads 3 and 5 must be mapped to 0 before they are
// used as an index. The set and the get each cause one warning.
TEST_F(SubdevTest, TryFormatOfAPadBeyondTheEntityUsesPadZero)
{
    expected_warnings = 2;  // the kernel warns about the pad number each time
    v4l2_subdev_format set{};
    set.which = V4L2_SUBDEV_FORMAT_TRY;
    set.pad = 3;
    ASSERT_EQ(0, pad()->set_fmt(sd(), cfg, &set));
    EXPECT_EQ(640u, cfg[0].try_fmt.width);

    // A width the mode does not have: reading it back proves that a try format is taken from
    // cfg[0] as it stands and not rebuilt from the mode.
    cfg[0].try_fmt.width = 111;
    v4l2_subdev_format got{};
    got.which = V4L2_SUBDEV_FORMAT_TRY;
    got.pad = 5;
    EXPECT_EQ(0, pad()->get_fmt(sd(), cfg, &got));
    EXPECT_EQ(111u, got.format.width);
}

TEST_F(SubdevTest, FrameIntervalIsFifteenPerSecond)
{
    v4l2_subdev_frame_interval fi{};
    EXPECT_EQ(0, video()->g_frame_interval(sd(), &fi));
    EXPECT_EQ(10000u, fi.interval.numerator);
    EXPECT_EQ(150000u, fi.interval.denominator);
}

TEST_F(SubdevTest, BusIsOneLaneCsi2OnChannelZeroWithContinuousClock)
{
    v4l2_mbus_config config{};
    EXPECT_EQ(0, pad()->get_mbus_config(sd(), 0, &config));
    EXPECT_EQ(5, static_cast<int>(config.type));
    EXPECT_EQ(V4L2_MBUS_CSI2_DPHY, config.type);
    // Checked as a number and again by name: 0x001 is one lane, 0x010 is channel 0 and 0x100 is
    // the continuous clock.
    EXPECT_EQ(0x111u, config.flags);
    EXPECT_EQ(V4L2_MBUS_CSI2_1_LANE | V4L2_MBUS_CSI2_CHANNEL_0 | V4L2_MBUS_CSI2_CONTINUOUS_CLOCK,
              config.flags);
}

TEST_F(SubdevTest, OpenSetsTheTryFormatOfPadZero)
{
    // Starts from garbage, so the format found afterwards must have been written by open().
    memset(cfg, 0x5a, sizeof(cfg));
    v4l2_subdev_fh fh{};
    fh.pad = cfg;
    EXPECT_EQ(0, sd()->internal_ops->open(sd(), &fh));
    EXPECT_EQ(640u, cfg[0].try_fmt.width);
    EXPECT_EQ(480u, cfg[0].try_fmt.height);
    EXPECT_EQ(0x3007u, cfg[0].try_fmt.code);
    EXPECT_EQ(static_cast<u32>(V4L2_FIELD_NONE), cfg[0].try_fmt.field);
    expect_raw_colour(cfg[0].try_fmt);
}

// The record is read back through a larger buffer so that a write past its
// 5203 bytes shows.
struct ModuleInfoBuffer {
    // The last 64 bytes are a guard. The 0xaa filling also makes a byte inside the record that was
    // never written differ from an expected 0.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kModuleInfoSize + 64, 0xaa);
    // Reads up to the first zero byte, so a text without a terminator would come back with the
    // bytes behind it attached.
    std::string text_at(size_t offset) const
    {
        return std::string(reinterpret_cast<const char*>(&bytes[offset]));
    }
};

TEST_F(SubdevTest, ModuleInfoIoctlFillsTheRecord)
{
    EXPECT_EQ(kModuleInfoCmd, static_cast<unsigned>(_IOR('V', 192, char[kModuleInfoSize])));
    ModuleInfoBuffer buf;
    EXPECT_EQ(0, sd()->ops->core->ioctl(sd(), kModuleInfoCmd, buf.bytes.data()));

    EXPECT_EQ("kv7c3x", buf.text_at(0));
    EXPECT_EQ("CMK-OT2115-PC1", buf.text_at(32));
    EXPECT_EQ("30IRC-F16", buf.text_at(64));
    for (size_t i = 0; i < kModuleInfoSize; i++) {
        // The three texts start at 0, 32 and 64 and are 6, 14 and 9 bytes long. Each remaining
        // byte of the record has to be 0, terminators included, so no stale memory reaches the
        // caller.
        bool in_text = (i < 6) || (i >= 32 && i < 32 + 14) || (i >= 64 && i < 64 + 9);
        if (!in_text) {
            ASSERT_EQ(0, buf.bytes[i]) << "byte " << i;
        }
    }
    for (size_t i = kModuleInfoSize; i < buf.bytes.size(); i++)
        ASSERT_EQ(0xaa, buf.bytes[i]) << "written past the record at " << i;
}

TEST_F(SubdevTest, ModuleInfoNamesAreCutTo31BytesAndTerminated)
{
    // SetUp() has already bound a sensor with the default names, and that one has to go before a
    // board with other properties can be probed.
    sim::unload_module();
    sim::Board board;
    board.string_props["rockchip,camera-module-name"] = std::string(40, 'M');
    // 32 is the shortest length that no longer fits: the field runs from 64 to 95 and its last
    // byte is the terminator, which leaves 31 characters.
    board.string_props["rockchip,camera-module-lens-name"] = std::string(32, 'L');
    ASSERT_NO_FATAL_FAILURE(probe(board));

    ModuleInfoBuffer buf;
    EXPECT_EQ(0, sd()->ops->core->ioctl(sd(), kModuleInfoCmd, buf.bytes.data()));
    EXPECT_EQ(std::string(31, 'M'), buf.text_at(32));
    EXPECT_EQ(std::string(31, 'L'), buf.text_at(64));
    EXPECT_EQ(0, buf.bytes[96]);
}

TEST_F(SubdevTest, OtherIoctlsAreNotHandled)
{
    ModuleInfoBuffer buf;
    // Near misses of the handled command: another number, or the same type, number and size with
    // the opposite direction. Matching on the number alone would accept the last one.
    for (unsigned cmd : {0u, kModuleInfoCmd + 1, static_cast<unsigned>(_IOR('V', 193, char[kModuleInfoSize])),
                         static_cast<unsigned>(_IOW('V', 192, char[kModuleInfoSize]))}) {
        SCOPED_TRACE(cmd);
        // -515 is -ENOIOCTLCMD, the kernel's internal code for a command that the driver does not
        // handle.
        EXPECT_EQ(-515, sd()->ops->core->ioctl(sd(), cmd, buf.bytes.data()));
    }
    EXPECT_EQ(0xaa, buf.bytes[0]) << "nothing written";
}

// A node file handle for the length of a test.
struct OpenNode {
    explicit OpenNode(v4l2_subdev* sd) { sim::open_fh(&fh, sd); }
    // Also runs when a failed ASSERT leaves the test early, so the handle is closed in that case
    // too.
    ~OpenNode() { sim::close_fh(&fh); }
    v4l2_fh* vfh() { return &fh.vfh; }
    v4l2_subdev_fh fh{};
};

// The node announces events (V4L2_SUBDEV_FL_HAS_EVENTS), so the core
// operations take control-event subscriptions: the current state at once
// when asked, then each accepted change; a refused set sends nothing.
TEST_F(SubdevTest, ControlEventsCanBeSubscribedTo)
{
    ASSERT_TRUE(sd()->flags & V4L2_SUBDEV_FL_HAS_EVENTS);
    const v4l2_subdev_core_ops* core = sd()->ops->core;
    ASSERT_NE(nullptr, core->subscribe_event);
    ASSERT_NE(nullptr, core->unsubscribe_event);
    OpenNode node(sd());

    v4l2_event_subscription sub{};
    sub.type = V4L2_EVENT_CTRL;
    sub.id = V4L2_CID_EXPOSURE;
    sub.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL;
    ASSERT_EQ(0, core->subscribe_event(sd(), node.vfh(), &sub));
    v4l2_event ev{};
    ASSERT_EQ(0, sim::dequeue_event(node.vfh(), &ev));
    EXPECT_EQ(static_cast<u32>(V4L2_EVENT_CTRL), ev.type);
    EXPECT_EQ(static_cast<u32>(V4L2_CID_EXPOSURE), ev.id);
    // The initial event marks both value and flags as changed, whereas the event after a set marks
    // the value alone.
    EXPECT_EQ(static_cast<u32>(V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS),
              ev.u.ctrl.changes);
    EXPECT_EQ(520, ev.u.ctrl.value);
    EXPECT_EQ(4, ev.u.ctrl.minimum);

    sim::set_i2c_fault(sim::fail_write(0x6b, -EIO));
    EXPECT_EQ(-EIO, sim::set_control(V4L2_CID_EXPOSURE, 200));
    // Has to be lifted before the next sets: every exposure value is written through 0x6b, so they
    // would be refused as well.
    sim::set_i2c_fault(nullptr);
    EXPECT_EQ(-ENOENT, sim::dequeue_event(node.vfh(), &ev)) << "a refused set sends nothing";
    EXPECT_EQ(0, sim::set_control(V4L2_CID_EXPOSURE, 250));
    EXPECT_EQ(0, sim::set_control(V4L2_CID_EXPOSURE, 300));
    ASSERT_EQ(0, sim::dequeue_event(node.vfh(), &ev));
    EXPECT_EQ(static_cast<u32>(V4L2_EVENT_CTRL_CH_VALUE), ev.u.ctrl.changes);
    EXPECT_EQ(300, ev.u.ctrl.value) << "one queued event, the latest";
    EXPECT_EQ(-ENOENT, sim::dequeue_event(node.vfh(), &ev));

    ASSERT_EQ(0, core->unsubscribe_event(sd(), node.vfh(), &sub));
    EXPECT_EQ(0, sim::set_control(V4L2_CID_EXPOSURE, 400));
    EXPECT_EQ(-ENOENT, sim::dequeue_event(node.vfh(), &ev)) << "nothing after unsubscribing";
}

TEST_F(SubdevTest, OnlyEventsOfTheSensorsControlsCanBeSubscribedTo)
{
    ASSERT_NE(nullptr, sd()->ops->core->subscribe_event);
    OpenNode node(sd());
    struct Case {
        u32 type, id;
    };
    // The first two are event types other than control events. The last two have the right type
    // but name a control that the sensor does not have.
    for (Case c : {Case{V4L2_EVENT_VSYNC, 0}, Case{V4L2_EVENT_FRAME_SYNC, 0},
                   Case{V4L2_EVENT_CTRL, V4L2_CID_HFLIP}, Case{V4L2_EVENT_CTRL, 0}}) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.id));
        v4l2_event_subscription sub{};
        sub.type = c.type;
        sub.id = c.id;
        EXPECT_EQ(-EINVAL, sd()->ops->core->subscribe_event(sd(), node.vfh(), &sub));
    }
    // A refused request must not leave a subscription registered.
    EXPECT_EQ(0, sim::world().live_subscriptions);
}

// Stream on first writes every writable control's value, in creation order
// (after probe: frame length 494, exposure 520, gain 1, no test pattern).
const Events kDefaultControlWrites = {
    "i2c write 29=01", "i2c write 28=ee", "i2c write 6b=02", "i2c write 6c=08",
    "i2c write 6a=01", "i2c write 6f=00", "i2c write 4a=00",
};

TEST_F(SubdevTest, StreamOnTwiceAndOffTwice)
{
    EXPECT_EQ(0, video()->s_stream(sd(), 1));
    // The device is resumed before the first write, and the start pair comes last, so the output
    // begins with the control values in place. The frame length 494 is 0x01ee and the exposure 520
    // is 0x0208, each sent high byte first.
    EXPECT_EQ((Events{"pm get_sync", "pm runtime_resume"} + kDefaultControlWrites +
               Events{"i2c write e8=10", "i2c write 5d=ff"}),
              sim::trace());
    EXPECT_TRUE(kvt_streaming(sd()));
    EXPECT_EQ(1, sim::world().pm_usage);

    sim::clear_records();
    EXPECT_EQ(0, video()->s_stream(sd(), 5)) << "any non-zero value is on";
    // No second runtime reference is taken either, which is why a single stream-off below brings
    // the count back to 0.
    EXPECT_TRUE(sim::trace().empty());

    EXPECT_EQ(0, video()->s_stream(sd(), 0));
    // The stop pair precedes the put, because dropping the last reference suspends the device.
    EXPECT_EQ((Events{"i2c write 5d=00", "i2c write e8=11", "pm put", "pm runtime_suspend"}),
              sim::trace());
    EXPECT_FALSE(kvt_streaming(sd()));
    EXPECT_EQ(0, sim::world().pm_usage);

    sim::clear_records();
    EXPECT_EQ(0, video()->s_stream(sd(), 0));
    // A second put here would release a reference that the stream no longer holds.
    EXPECT_TRUE(sim::trace().empty());
}

TEST_F(SubdevTest, StreamOnFailsWhenTheDeviceCannotResume)
{
    sim::world().board.pm_resume_error = -EIO;
    EXPECT_EQ(-EIO, video()->s_stream(sd(), 1));
    // pm_runtime_get_sync() raises the usage count even when the resume fails, so the driver has
    // to lower it again. No register is written on this path.
    EXPECT_EQ((Events{"pm get_sync", "pm put_noidle"}), sim::trace());
    EXPECT_FALSE(kvt_streaming(sd()));
    EXPECT_EQ(0, sim::world().pm_usage);
    sim::world().board.pm_resume_error = 0;
}

TEST_F(SubdevTest, StreamOnFailsWhenTheStartWritesFail)
{
    // The fault is limited to the value 0xff, so the stop sequence can still write 5d=00 to the
    // same register.
    sim::set_i2c_fault(sim::fail_write(0x5d, -EIO, 0xff));
    EXPECT_EQ(-EIO, video()->s_stream(sd(), 1));
    EXPECT_EQ((Events{"pm get_sync", "pm runtime_resume"} + kDefaultControlWrites +
               Events{"i2c write e8=10", "i2c write 5d=ff -> -5",
                      "log err: m00_b_kv7c3x 4-0030: start stream failed while write regs",
                      "i2c write 5d=00", "i2c write e8=11", "pm put", "pm runtime_suspend"}),
              sim::trace());
    EXPECT_FALSE(kvt_streaming(sd()));
    EXPECT_EQ(0, sim::world().pm_usage);
    EXPECT_EQ(0x00, sim::world().regs[0x5d]) << "the output is stopped again";
    EXPECT_EQ(0x11, sim::world().regs[0xe8]);

    sim::set_i2c_fault(nullptr);
    EXPECT_EQ(0, video()->s_stream(sd(), 1)) << "a later start works";
    EXPECT_TRUE(kvt_streaming(sd()));
    EXPECT_EQ(0, video()->s_stream(sd(), 0));
}

// When the first start write fails the second may still start the output:
// the stop sequence follows, and a failing stop is logged too.
TEST_F(SubdevTest, StreamOnThatFailsLeavesTheSensorStopped)
{
    // Only e8=10 fails; the e8=11 of the stop sequence goes through.
    sim::set_i2c_fault(sim::fail_write(0xe8, -EIO, 0x10));
    EXPECT_EQ(-EIO, video()->s_stream(sd(), 1));
    EXPECT_EQ((Events{"i2c write e8=10 -> -5", "i2c write 5d=ff",
                      "log err: m00_b_kv7c3x 4-0030: start stream failed while write regs",
                      "i2c write 5d=00", "i2c write e8=11", "pm put"}),
              take(events_after(sim::trace(), "i2c write 4a=00"), 6));
    EXPECT_EQ(0x00, sim::world().regs[0x5d]) << "the output started by 5d=ff is stopped";
    EXPECT_FALSE(kvt_streaming(sd()));

    sim::clear_records();
    // Matches single-message writes to 0x5d whatever the value, so both 5d=ff of the start and
    // 5d=00 of the stop fail.
    sim::set_i2c_fault([](const std::vector<sim::I2cMsg>& m) -> std::optional<int> {
        return m.size() == 1 && m[0].data.size() == 2 && m[0].data[0] == 0x5d
                   ? std::optional<int>(-EIO)
                   : std::nullopt;
    });
    EXPECT_EQ(-EIO, video()->s_stream(sd(), 1));
    EXPECT_EQ((Events{"i2c write e8=10", "i2c write 5d=ff -> -5",
                      "log err: m00_b_kv7c3x 4-0030: start stream failed while write regs",
                      "i2c write 5d=00 -> -5", "i2c write e8=11",
                      "log err: m00_b_kv7c3x 4-0030: stop after the failed start failed too",
                      "pm put"}),
              take(events_after(sim::trace(), "i2c write 4a=00"), 7));
    // The runtime reference is given back even when the stop sequence fails; otherwise the device
    // could never go idle again.
    EXPECT_EQ(0, sim::world().pm_usage);
    sim::set_i2c_fault(nullptr);
    // Stream-off after the failure writes nothing: the flag is clear.
    sim::clear_records();
    EXPECT_EQ(0, video()->s_stream(sd(), 0));
    EXPECT_TRUE(sim::writes().empty());
}

// The registers follow the controls: values set while stopped (or unchanged
// since probe) reach the sensor when streaming starts; a failed control
// write fails the start and writes no start sequence.
TEST_F(SubdevTest, StreamOnAppliesTheCurrentControlValues)
{
    ASSERT_EQ(0, sim::set_control(V4L2_CID_ANALOGUE_GAIN, 8));
    ASSERT_EQ(0, sim::set_control(V4L2_CID_EXPOSURE, 1000));
    sim::clear_records();
    ASSERT_EQ(0, video()->s_stream(sd(), 1));
    // Exposure 1000 is 0x03e8. Gain 8 gives 0x6a=08 and 0x6f=06, in line with 8 / 4 * 3.
    EXPECT_EQ((Events{"i2c write 29=01", "i2c write 28=ee", "i2c write 6b=03", "i2c write 6c=e8",
                      "i2c write 6a=08", "i2c write 6f=06", "i2c write 4a=00", "i2c write e8=10",
                      "i2c write 5d=ff"}),
              take(events_after(sim::trace(), "pm runtime_resume"), 9));
    ASSERT_EQ(0, video()->s_stream(sd(), 0));

    sim::set_i2c_fault(sim::fail_write(0x6b, -EIO, 0x03));
    sim::clear_records();
    EXPECT_EQ(-EIO, video()->s_stream(sd(), 1));
    // The exposure pair is still completed with 6c=e8, but the gain and test pattern writes that
    // would follow are left out. Since no start pair was written, there is no stop pair, just the
    // release of the runtime reference.
    EXPECT_EQ((Events{"i2c write 6c=e8",
                      "log err: m00_b_kv7c3x 4-0030: applying the controls failed", "pm put",
                      "pm runtime_suspend"}),
              events_after(sim::trace(), "i2c write 6b=03 -> -5"));
    EXPECT_FALSE(kvt_streaming(sd()));
    EXPECT_EQ(0, sim::world().pm_usage);
    sim::set_i2c_fault(nullptr);
}

TEST_F(SubdevTest, StreamOffSucceedsEvenWhenTheStopWritesFail)
{
    ASSERT_EQ(0, video()->s_stream(sd(), 1));
    // Installed after the start has succeeded, so that only the stop writes meet it.
    sim::set_i2c_fault([](const std::vector<sim::I2cMsg>&) -> std::optional<int> { return -EIO; });
    sim::clear_records();
    EXPECT_EQ(0, video()->s_stream(sd(), 0));
    EXPECT_EQ((Events{"i2c write 5d=00 -> -5", "i2c write e8=11 -> -5", "pm put",
                      "pm runtime_suspend"}),
              sim::trace());
    // The flag is cleared and the reference dropped although neither write arrived, so a failing
    // bus cannot keep the device marked as streaming or resumed.
    EXPECT_FALSE(kvt_streaming(sd()));
}

// Streaming, formats and controls from several threads at once: the mutex
// keeps every start and stop pair together and the flag consistent.
TEST_F(SubdevTest, ConcurrentOperationsAreSerialised)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([this, t] {
            // Each thread has its own pad configuration. This memory belongs to the caller, and
            // sharing one between the threads would add a race of the test's own.
            v4l2_subdev_pad_config local[1]{};
            for (int i = 0; i < kRounds; i++) {
                // The parity differs between neighbouring threads, so starts and stops compete in
                // every round. Results are not checked here, because they depend on the
                // interleaving; the recorded writes are judged after the join.
                video()->s_stream(sd(), (i + t) % 2);
                v4l2_subdev_format fmt{};
                fmt.which = i % 2 ? V4L2_SUBDEV_FORMAT_ACTIVE : V4L2_SUBDEV_FORMAT_TRY;
                pad()->set_fmt(sd(), local, &fmt);
                pad()->get_fmt(sd(), local, &fmt);
                // Gives a different value for each call, from 4 (the control's minimum) up to 4 +
                // 99 * 4 + 3 = 403, so that no two threads ask for the same exposure.
                sim::set_control(V4L2_CID_EXPOSURE, 4 + (i * kThreads + t) % 2000);
                v4l2_subdev_frame_interval fi{};
                video()->g_frame_interval(sd(), &fi);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    // The last request to win may have been a start. This stop completes the final group of four
    // writes, and it does nothing when the stream is already off.
    video()->s_stream(sd(), 0);

    using Writes = std::vector<std::pair<uint8_t, uint8_t>>;
    const Writes start = {{0xe8, 0x10}, {0x5d, 0xff}};
    const Writes stop = {{0x5d, 0x00}, {0xe8, 0x11}};
    Writes all = sim::writes();
    Writes stream;
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].first == 0xe8 || all[i].first == 0x5d)
            stream.push_back(all[i]);
        // The high byte must be followed at once by its low byte. This holds for exposure pairs
        // from set_control() as well as for those written at stream-on.
        if (all[i].first == 0x6b) {
            ASSERT_LT(i + 1, all.size());
            ASSERT_EQ(0x6c, all[i + 1].first) << "exposure writes split at " << i;
        }
    }
    // Repeated starts or stops write nothing, so the filtered writes must be whole cycles of four:
    // two for the start, then two for the stop. A remainder would mean that a pair was lost or
    // doubled.
    ASSERT_EQ(0u, stream.size() % 4);
    for (size_t i = 0; i < stream.size(); i += 4) {
        ASSERT_EQ(start, Writes(stream.begin() + i, stream.begin() + i + 2)) << "at " << i;
        ASSERT_EQ(stop, Writes(stream.begin() + i + 2, stream.begin() + i + 4)) << "at " << i;
    }
    EXPECT_FALSE(kvt_streaming(sd()));
    EXPECT_EQ(0, sim::world().pm_usage);
}

}  // namespace
