// SPDX-License-Identifier: MIT
// Media bring-up through the real binary in a temporary board root: the
// calls made, the lines printed and logged, and the serial port's settings.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_root.h"
#include "http_client.h"
#include "media_log_match.h"
#include "media_trace.h"
#include "pty.h"
#include "visiond_process.h"
#include "wait.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Strings at namespace scope are built in the order they are defined, so this one has to stay
// above kIspLinesOk and kIspUpToInit, which copy it in.
const std::string kSensor = "m00_b_kv7c3x 4-0030";

// Every call of a full bring-up, in order (the device starts unconfigured
// and disabled).
const std::vector<std::string> kBringUp = {
    "rk_aiq_uapi2_sysctl_enumStaticMetas", "rk_aiq_uapi2_sysctl_preInit_scene", "rk_aiq_uapi2_sysctl_init",
    "rk_aiq_uapi2_sysctl_prepare",         "rk_aiq_uapi2_sysctl_start",         "RK_MPI_SYS_Init",
    "RK_MPI_VI_GetDevAttr",                "RK_MPI_VI_SetDevAttr",              "RK_MPI_VI_GetDevIsEnable",
    "RK_MPI_VI_EnableDev",                 "RK_MPI_VI_SetDevBindPipe",          "RK_MPI_VI_SetChnAttr",
    "RK_MPI_VI_EnableChn",                 "RK_MPI_VENC_CreateChn",             "RK_MPI_VENC_StartRecvFrame",
    "RK_MPI_RGN_Create",                   "RK_MPI_RGN_GetCanvasInfo",          "RK_MPI_RGN_UpdateCanvas",
    "RK_MPI_RGN_AttachToChn"};

// The bring-up calls up to and including `last`, leaving out `skipped`.
std::vector<std::string> calls_upto(const std::string &last, const std::vector<std::string> &skipped = {}) {
    std::vector<std::string> calls;
    for (const auto &c : kBringUp) {
        bool skip = false;
        for (const auto &s : skipped) skip = skip || s == c;
        if (!skip) calls.push_back(c);
        // The break comes after the push, so `last` is part of the result unless it is skipped:
        // calls_upto("RK_MPI_SYS_Init") gives the first six calls. A name that is not in kBringUp
        // never breaks the loop and gives the whole list, so a misspelt one shows up as a failed
        // comparison.
        if (c == last) break;
    }
    return calls;
}

// The whole standard output of a bring-up whose ISP steps succeed. The later VI, encoder and
// overlay steps add nothing to it; their failures go to the log, so those cases expect this same
// text.
const std::string kIspLinesOk = "sensor name: " + kSensor +
                                "\n"
                                "rk_aiq_uapi2_sysctl_preInit_scene\n"
                                "rk_aiq_uapi2_sysctl_init\n"
                                "rk_aiq_uapi2_sysctl_prepare\n"
                                "rk_aiq_uapi2_sysctl_start\n";

// One expected log line: its function word, the source file and a piece of
// the logging statement (for the exact line number), and the message.
struct Logged {
    // `file` is relative to service/media/, which expect_log puts in front. `statement` is source
    // text, with the opening quote and the format specifiers, while `message` is the text as
    // printed: "vi %d:%d init failed:" in the one is "vi 0:1 init failed:a0088003" in the other.
    std::string word, file, statement, message;
};

// Log lines, leaving out the start-up lines of the web server and the video
// recorder outputs (the RTSP server and WS-Discovery), which come from their
// own threads whatever the media bring-up did.
int log_line_count(const std::string &log) {
    int n = 0;
    // The function word follows this marker directly. The ++at also runs after a continue, so the
    // search moves past a line that was left out instead of finding it again.
    for (size_t at = 0; (at = log.find("][BrenvoliCam][", at)) != std::string::npos; ++at) {
        const size_t word = at + std::strlen("][BrenvoliCam][");
        // The lengths count the closing bracket (16 for "discovery_start]", 17 for the other two),
        // so only the whole word matches and a longer word with the same beginning is still
        // counted. Whoever adds a word here must give its exact length, or compare will not return
        // 0.
        if (log.compare(word, 16, "discovery_start]") == 0 || log.compare(word, 17, "rtsp_server_func]") == 0 ||
            log.compare(word, 17, "web_server_start]") == 0)
            continue;
        ++n;
    }
    return n;
}

// Looks for each expected line, then compares the totals, so an extra media line fails the test as
// well as a missing one. An empty list therefore means that the media code logged nothing. The
// order of the lines is not checked.
void expect_log(const std::string &log, const std::vector<Logged> &expected) {
    for (const auto &l : expected)
        EXPECT_TRUE(has_logged(log, l.word, "service/media/" + l.file, l.statement, l.message))
            << "missing [" << l.word << "] " << l.message << " in:\n"
            << log;
    EXPECT_EQ(log_line_count(log), static_cast<int>(expected.size())) << log;
}

// True when every setting that bring-up makes is in place. CSIZE is a field of several bits, so it
// is masked and compared with CS8 rather than tested as a flag. VMIN 0 with VTIME 10 lets a read
// return after at most one second (ten tenths), with nothing if no byte came. Bits that bring-up
// has to leave alone, such as IEXTEN, are not looked at here.
bool raw_115200(const struct termios &t) {
    return !(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF)) &&
           !(t.c_oflag & (OPOST | ONLCR)) && (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & (CSTOPB | PARENB | CRTSCTS)) &&
           (t.c_cflag & CREAD) && (t.c_cflag & CLOCAL) && !(t.c_lflag & (ISIG | ICANON | ECHO | ECHOE | ECHONL)) &&
           t.c_cc[VTIME] == 10 && t.c_cc[VMIN] == 0 && cfgetispeed(&t) == B115200 && cfgetospeed(&t) == B115200;
}

// A board with a pseudo-terminal as its UART, and visiond on it.
struct Board {
    // Members are destroyed in reverse order, so visiond goes first, while the terminal and the
    // directory it was given still exist. Keep it last.
    BoardRoot root;
    Pty pty;
    std::unique_ptr<Visiond> visiond;

    // Prepares everything but does not start the process: each test calls visiond->start() itself,
    // after it has changed the terminal or the files. With link_uart false, dev/ttyS3 is not
    // linked to the pseudo-terminal and the test decides what stands there.
    explicit Board(std::map<std::string, std::string> env = {}, bool link_uart = true) {
        // A board with its own secret: the log then holds the media lines only.
        root.give_secret("MEDIA-TEST-0001");
        if (link_uart) pty.link_as(root.path("dev/ttyS3"));
        visiond = std::make_unique<Visiond>(root.dir(), std::vector<std::string>{"0"}, std::move(env));
    }
};

// ---- success ----

TEST(MediaBringUp, ConfiguresEverythingAndTheUartAsRaw115200) {
    Board b;
    // Start from the opposite of every documented change; bits outside
    // them must survive.
    struct termios before;
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    int slave = open(b.pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // IUTF8 here, and IEXTEN and ECHOK below, are no part of what raw_115200 checks. They are set
    // so that the test can see them survive, which they would not if bring-up wrote a fresh
    // structure instead of changing the one it read.
    before.c_iflag |= IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF | IUTF8;
    before.c_oflag |= OPOST | ONLCR;
    // (A pseudo-terminal always keeps CS8, CREAD and no parity.)
    before.c_cflag = (before.c_cflag & ~CLOCAL) | CSTOPB | CRTSCTS;
    before.c_lflag |= ISIG | ICANON | ECHO | ECHOE | ECHONL | IEXTEN | ECHOK;
    // Both values differ from the 10 and 0 that bring-up must set, so leaving them untouched would
    // be noticed.
    before.c_cc[VTIME] = 3;
    before.c_cc[VMIN] = 5;
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
    // tcsetattr reports success when it could make any one of the changes, so the settings are
    // read back and a few of them checked. Otherwise the test might start from a state that
    // already looks configured.
    struct termios check;
    ASSERT_EQ(tcgetattr(slave, &check), 0);
    close(slave);
    ASSERT_TRUE(check.c_lflag & ECHONL);
    ASSERT_TRUE(check.c_cflag & CRTSCTS);
    ASSERT_FALSE(check.c_cflag & CLOCAL);
    ASSERT_EQ(cfgetospeed(&check), static_cast<speed_t>(B9600));

    b.visiond->start();
    struct termios t {};
    // The process configures the port some time after start() returns, hence the polling. t keeps
    // the attributes of the attempt that succeeded, and the checks of the surviving bits below use
    // that same reading.
    ASSERT_TRUE(wait_until([&] { return b.pty.attributes(&t) && raw_115200(t); }, scaled(20s)))
        << b.visiond->err();
    EXPECT_TRUE(t.c_lflag & IEXTEN);
    EXPECT_TRUE(t.c_lflag & ECHOK);
    EXPECT_TRUE(t.c_iflag & IUTF8);

    // The port opens only after bring-up has ended, so from here on the trace, the output and the
    // log of the media steps are complete. The two VI results in the trace that are not zero,
    // 0xa0088007 and 0xa0008009, are no faults: they are the answers of a device not yet
    // configured or enabled, and the Set and Enable calls follow from them.
    ASSERT_TRUE(b.visiond->wait_listening(scaled(20s)));
    EXPECT_TRUE(b.visiond->running());
    // Every call with the arguments the platform reports.
    EXPECT_EQ(b.visiond->trace(),
              "rk_aiq_uapi2_sysctl_enumStaticMetas 0 phyId=0 -> 0\n"
              "rk_aiq_uapi2_sysctl_preInit_scene " + kSensor + " normal day -> 0\n"
              "rk_aiq_uapi2_sysctl_init " + kSensor + " " + b.root.dir() + "/oem/usr/share/iqfiles/ -> 1\n"
              "rk_aiq_uapi2_sysctl_prepare 1 640 480 0 -> 0\n"
              "rk_aiq_uapi2_sysctl_start 1 -> 0\n"
              "RK_MPI_SYS_Init -> 0x0\n"
              "RK_MPI_VI_GetDevAttr 0 -> 0xa0088007\n"
              "RK_MPI_VI_SetDevAttr 0 -> 0x0\n"
              "RK_MPI_VI_GetDevIsEnable 0 -> 0xa0008009\n"
              "RK_MPI_VI_EnableDev 0 -> 0x0\n"
              "RK_MPI_VI_SetDevBindPipe 0 0 0 -> 0x0\n"
              "RK_MPI_VI_SetChnAttr 0 1 depth=3 -> 0x0\n"
              "RK_MPI_VI_EnableChn 0 1 -> 0x0\n"
              "RK_MPI_VENC_CreateChn 0 -> 0x0\n"
              "RK_MPI_VENC_StartRecvFrame 0 -1 -> 0x0\n"
              "RK_MPI_RGN_Create 0 -> 0x0\n"
              "RK_MPI_RGN_GetCanvasInfo 0 -> 0x0\n"
              "RK_MPI_RGN_UpdateCanvas 0 -> 0x0\n"
              "RK_MPI_RGN_AttachToChn 0 (4,0,0) fg=128 bg=0 -> 0x0\n");
    EXPECT_EQ(b.visiond->out(), kIspLinesOk);
    expect_log(b.visiond->err(), {});
}

// The port is open for reading and writing, blocking, as this process's
// descriptor of the terminal.
TEST(MediaBringUp, UartDescriptorIsReadWriteAndBlocking) {
    Board b;
    b.visiond->start();
    // By the time the web server listens the serial port has been opened, so one pass over the
    // descriptors is enough.
    ASSERT_TRUE(b.visiond->wait_listening(scaled(20s))) << b.visiond->err();
    std::string fd_dir = "/proc/" + std::to_string(b.visiond->pid()) + "/fd";
    int flags = -1;
    // Tries descriptor numbers 0 to 255 and stops at the first one that refers to the terminal;
    // flags stays -1 if none does.
    for (int fd = 0; fd < 256 && flags < 0; ++fd) {
        char target[512];
        // readlink does not end its result with a NUL, so one byte is kept back for it. An unused
        // number gives -1 and is passed over.
        ssize_t n = readlink((fd_dir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        // The kernel reports the resolved path, so a port opened through the dev/ttyS3 link
        // appears here under the name of the slave side.
        if (b.pty.slave_path() != target) continue;
        // fdinfo is read word by word until "flags:", whose value is octal: a trailing 2 is
        // O_RDWR, and O_NONBLOCK would add 04000.
        std::ifstream info("/proc/" + std::to_string(b.visiond->pid()) + "/fdinfo/" + std::to_string(fd));
        for (std::string key; info >> key;)
            if (key == "flags:") info >> std::oct >> flags;
    }
    ASSERT_GE(flags, 0) << "no descriptor of " << b.pty.slave_path();
    // The access mode is a field and not a set of flags, with O_RDONLY being 0, so it has to be
    // masked out before it is compared.
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
}

// ---- the video input device's earlier state and the attribute get ----

struct PathCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores, and must be unique within the suite.
    const char *name;
    std::map<std::string, std::string> env;
    // The calls of kBringUp that must not be made in this case; all the others are still expected,
    // in their usual order.
    std::vector<std::string> skipped;
};

// GoogleTest finds this by argument-dependent lookup and shows the name of a failing case; without
// it the parameter would be printed as raw bytes.
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class MediaBringUpPath : public testing::TestWithParam<PathCase> {};

TEST_P(MediaBringUpPath, SkipsWhatIsAlreadyDoneAndGoesOn) {
    const PathCase &c = GetParam();
    Board b(c.env);
    b.visiond->start();
    struct termios t {};
    ASSERT_TRUE(wait_until([&] { return b.pty.attributes(&t) && raw_115200(t); }, scaled(20s)))
        << b.visiond->err();
    ASSERT_TRUE(b.visiond->wait_listening(scaled(20s)));
    // Compares the names and the order of the calls only, because the results differ with the
    // state that each case sets up.
    EXPECT_EQ(only(trace_calls(b.visiond->trace()), kBringUp), calls_upto("RK_MPI_RGN_AttachToChn", c.skipped));
    EXPECT_EQ(b.visiond->out(), kIspLinesOk);
    expect_log(b.visiond->err(), {});
}

// A device already enabled skips the pipe binding along with the enabling, as the two belong
// together. In the last case the attribute get gives 0xA0008003 instead of the 0xa0088007 of an
// unconfigured device: the attributes are then not set, yet bring-up goes on to enable the device
// and finishes.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaBringUpPath,
    testing::Values(
        PathCase{"AlreadyConfigured", {{"VISIOND_SIM_VI_PRESET", "configured"}}, {"RK_MPI_VI_SetDevAttr"}},
        PathCase{"AlreadyConfiguredAndEnabled",
                 {{"VISIOND_SIM_VI_PRESET", "configured,enabled"}},
                 {"RK_MPI_VI_SetDevAttr", "RK_MPI_VI_EnableDev", "RK_MPI_VI_SetDevBindPipe"}},
        PathCase{"AttributeGetFailsOtherwise",
                 {{"VISIOND_SIM_FAULTS", "RK_MPI_VI_GetDevAttr=0xA0008003"}},
                 {"RK_MPI_VI_SetDevAttr"}}),
    [](const testing::TestParamInfo<PathCase> &i) { return std::string(i.param.name); });

// ---- failures of the ISP, media and overlay steps ----

struct FailureCase {
    const char *name;
    // Given to the process as VISIOND_SIM_FAULTS, in the form name=result, where the name is that
    // of the call that is to give this result.
    std::string faults;
    std::string out;                  // the whole standard output
    std::vector<Logged> log;          // the whole log
    // Includes the call that failed, since it was made; nothing may follow it unless the failure
    // is one that bring-up tolerates.
    std::vector<std::string> calls;   // the bring-up calls made
    bool uart_configured;             // bring-up went on to the serial port
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class MediaBringUpFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(MediaBringUpFailure, ReportsExactlyAndStopsWhereItFailed) {
    const FailureCase &c = GetParam();
    Board b({{"VISIOND_SIM_FAULTS", c.faults}});
    struct termios initial;
    ASSERT_TRUE(b.pty.attributes(&initial));
    b.visiond->start();
    // The web server starts after bring-up, whatever it gave.
    ASSERT_TRUE(b.visiond->wait_listening(scaled(20s))) << b.visiond->err();
    EXPECT_TRUE(b.visiond->running());

    // Output, log and calls are checked together because none of them is enough alone: a failed
    // prepare and an init without a context print and log the same text, and only the list of
    // calls tells them apart.
    EXPECT_EQ(only(trace_calls(b.visiond->trace()), kBringUp), c.calls);
    EXPECT_EQ(b.visiond->out(), c.out);
    expect_log(b.visiond->err(), c.log);
    struct termios t {};
    ASSERT_TRUE(b.pty.attributes(&t));
    // An equality, so it checks both ways: a bring-up that goes on must have configured the port,
    // and one that stopped must not have reached it. One reading will do, because bring-up is over
    // once the server listens.
    EXPECT_EQ(raw_115200(t), c.uart_configured);
}

// The output shared by the cases that fail at init or prepare. The init line is part of it even
// when init gave no context; what differs from a good run comes after it.
const std::string kIspUpToInit = "sensor name: " + kSensor +
                                 "\n"
                                 "rk_aiq_uapi2_sysctl_preInit_scene\n"
                                 "rk_aiq_uapi2_sysctl_init\n";

// The line rk_init adds after vi_init has logged its own, so a failed VI step gives two log lines.
// The code is written as the log prints it, in lower case without a prefix: the fault 0xA0088003
// appears as a0088003.
Logged vi_failed(const std::string &code) {
    return {"rk_init", "media_init.cpp", "\"vi %d:%d init failed:", "vi 0:1 init failed:" + code + "\n"};
}
// The same for the overlay: rgn_init logs first, with 0x before the code, and this line of rk_init
// repeats the code without it.
Logged rgn_failed(const std::string &code) {
    return {"rk_init", "media_init.cpp", "\"create %d rgn venc failed:", "create 0 rgn venc failed:" + code + "\n"};
}
// Takes no code because each ISP failure ends in the same line: the -1 printed as 32-bit
// hexadecimal. Which step failed can be seen only in the standard output and the calls.
Logged isp_failed() {
    return {"rk_init", "media_init.cpp", "\"isp init failed:", "isp init failed:ffffffff\n"};
}

// The first two cases are tolerated: they print a warning or an error line, log nothing and still
// run through to the serial port. All the others stop at the failing call and leave the port
// alone. RgnAttachToChn fails at the very last call, so its list is the whole of kBringUp although
// bring-up did not succeed.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaBringUpFailure,
    testing::Values(
        FailureCase{"PhyIdMinusOne",
                    "rk_aiq_static_phyId=-1",
                    "WARN: aiq_static_info.sensor_info.phyId is -1\n" + kIspLinesOk,
                    {},
                    kBringUp,
                    true},
        FailureCase{"ScenePreInit",
                    "rk_aiq_uapi2_sysctl_preInit_scene=-1",
                    "sensor name: " + kSensor + "\nrk_aiq_uapi2_sysctl_preInit_scene error, name: " + kSensor +
                        "\nrk_aiq_uapi2_sysctl_preInit_scene\nrk_aiq_uapi2_sysctl_init\n"
                        "rk_aiq_uapi2_sysctl_prepare\nrk_aiq_uapi2_sysctl_start\n",
                    {},
                    kBringUp,
                    true},
        FailureCase{"IspPrepare",
                    "rk_aiq_uapi2_sysctl_prepare=-1",
                    kIspUpToInit + "rkaiq engine prepare failed !\n",
                    {isp_failed()},
                    calls_upto("rk_aiq_uapi2_sysctl_prepare"),
                    false},
        // An engine that gives no context is not handed on to prepare.
        FailureCase{"IspInitGivesNoContext",
                    "rk_aiq_uapi2_sysctl_init=-1",
                    kIspUpToInit + "rkaiq engine prepare failed !\n",
                    {isp_failed()},
                    calls_upto("rk_aiq_uapi2_sysctl_init"),
                    false},
        FailureCase{"IspStart",
                    "rk_aiq_uapi2_sysctl_start=-1",
                    kIspUpToInit + "rk_aiq_uapi2_sysctl_prepare\nrk_aiq_uapi2_sysctl_start  failed\n",
                    {isp_failed()},
                    calls_upto("rk_aiq_uapi2_sysctl_start"),
                    false},
        FailureCase{"SystemInit",
                    "RK_MPI_SYS_Init=0xA0008012",
                    kIspLinesOk,
                    {{"rk_init", "media_init.cpp", "\"rk mpi sys init fail!", "rk mpi sys init fail!a0008012\n"}},
                    calls_upto("RK_MPI_SYS_Init"),
                    false},
        FailureCase{"ViSetDevAttr",
                    "RK_MPI_VI_SetDevAttr=0xA0088003",
                    kIspLinesOk,
                    {{"vi_init", "vi_init.cpp", "\"RK_MPI_VI_SetDevAttr", "RK_MPI_VI_SetDevAttr a0088003\n"},
                     vi_failed("a0088003")},
                    calls_upto("RK_MPI_VI_SetDevAttr"),
                    false},
        FailureCase{"ViEnableDev",
                    "RK_MPI_VI_EnableDev=0xA0088009",
                    kIspLinesOk,
                    {{"vi_init", "vi_init.cpp", "\"RK_MPI_VI_EnableDev", "RK_MPI_VI_EnableDev a0088009\n"},
                     vi_failed("a0088009")},
                    calls_upto("RK_MPI_VI_EnableDev"),
                    false},
        FailureCase{"ViSetDevBindPipe",
                    "RK_MPI_VI_SetDevBindPipe=0xA0088003",
                    kIspLinesOk,
                    {{"vi_init", "vi_init.cpp", "\"RK_MPI_VI_SetDevBindPipe", "RK_MPI_VI_SetDevBindPipe a0088003\n"},
                     vi_failed("a0088003")},
                    calls_upto("RK_MPI_VI_SetDevBindPipe"),
                    false},
        FailureCase{"ViSetChnAttr",
                    "RK_MPI_VI_SetChnAttr=0xA0088003",
                    kIspLinesOk,
                    {{"vi_init", "vi_init.cpp", "\"RK_MPI_VI_SetChnAttr", "RK_MPI_VI_SetChnAttr a0088003\n"},
                     vi_failed("a0088003")},
                    calls_upto("RK_MPI_VI_SetChnAttr"),
                    false},
        FailureCase{"ViEnableChn",
                    "RK_MPI_VI_EnableChn=0xA0088009",
                    kIspLinesOk,
                    {{"vi_init", "vi_init.cpp", "\"RK_MPI_VI_EnableChn", "RK_MPI_VI_EnableChn a0088009\n"},
                     vi_failed("a0088009")},
                    calls_upto("RK_MPI_VI_EnableChn"),
                    false},
        FailureCase{"RgnCreate",
                    "RK_MPI_RGN_Create=0xA0038003",
                    kIspLinesOk,
                    {{"rgn_init", "rgn_init.cpp", "\"RK_MPI_RGN_Create failed", "RK_MPI_RGN_Create failed with 0xa0038003!\n"},
                     rgn_failed("a0038003")},
                    calls_upto("RK_MPI_RGN_Create"),
                    false},
        FailureCase{"RgnGetCanvasInfo",
                    "RK_MPI_RGN_GetCanvasInfo=0xA0038006",
                    kIspLinesOk,
                    {{"rgn_init", "rgn_init.cpp", "\"RK_MPI_RGN_GetCanvasInfo failed",
                      "RK_MPI_RGN_GetCanvasInfo failed with 0xa0038006!\n"},
                     rgn_failed("a0038006")},
                    calls_upto("RK_MPI_RGN_GetCanvasInfo"),
                    false},
        FailureCase{"RgnUpdateCanvas",
                    "RK_MPI_RGN_UpdateCanvas=0xA0038009",
                    kIspLinesOk,
                    {{"rgn_init", "rgn_init.cpp", "\"RK_MPI_RGN_UpdateCanvas failed",
                      "RK_MPI_RGN_UpdateCanvas failed with 0xa0038009!\n"},
                     rgn_failed("a0038009")},
                    calls_upto("RK_MPI_RGN_UpdateCanvas"),
                    false},
        FailureCase{"RgnAttachToChn",
                    "RK_MPI_RGN_AttachToChn=0xA0038005",
                    kIspLinesOk,
                    {{"rgn_init", "rgn_init.cpp", "\"RK_MPI_RGN_AttachToChn failed",
                      "RK_MPI_RGN_AttachToChn failed with 0xa0038005!\n"},
                     rgn_failed("a0038005")},
                    kBringUp,
                    false}),
    [](const testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

// A bring-up that stopped before the preview stream record leaves the
// preview unavailable, not broken: the web answers 404 and runs on.
TEST(MediaBringUp, PreviewAfterAFailedBringUpIsNotFound) {
    Board b(std::map<std::string, std::string>{{"VISIOND_SIM_FAULTS", "RK_MPI_RGN_Create=0xA0038003"}});
    b.visiond->start();
    ASSERT_TRUE(b.visiond->wait_listening(scaled(20s))) << b.visiond->err();
    HttpRequest req;
    req.url = b.visiond->base_url() + "/api/jpeg";
    // Makes sure that bring-up has failed as intended before the preview is asked for; without
    // this a 404 could have another cause.
    ASSERT_TRUE(b.visiond->wait_err("[rk_init]", scaled(20s)));
    // Declared outside the lambda so that the failure message can show the status of the last
    // attempt.
    HttpResponse r;
    // The routes are registered a moment after the port opens.
    ASSERT_TRUE(wait_until(
        [&] {
            r = http_request(req);
            // The status alone proves little, since a path whose route is not registered yet is
            // answered 404 as well. The log line of rk_preview_jpeg_get shows that the request
            // reached the preview code.
            return r.status == 404 && b.visiond->err().find("[rk_preview_jpeg_get]") != std::string::npos;
        },
        scaled(20s)))
        << r.status << " " << b.visiond->err();
    EXPECT_TRUE(b.visiond->running());
}

// ---- the serial port: any failure ends the process once the media path is up ----

struct UartCase {
    const char *name;
    // Must not be null, because its first character is read to see whether there is anything to
    // run; an empty string means no preparation.
    const char *prepare;  // shell command run in the board root
    Logged log;
};

void PrintTo(const UartCase &c, std::ostream *os) { *os << c.name; }

class MediaBringUpUart : public testing::TestWithParam<UartCase> {};

TEST_P(MediaBringUpUart, EndsTheProcessWithStatus255) {
    const UartCase &c = GetParam();
    // Without the link to the pseudo-terminal, so that `prepare` alone decides what dev/ttyS3 is.
    Board b({}, false);
    if (*c.prepare) {
        ASSERT_EQ(run_shell("cd '" + b.root.dir() + "' && " + c.prepare), 0);
    }
    b.visiond->start();
    // Unlike a failure of the media steps, which leaves the process running, this one ends it, so
    // the test waits for the exit and not for the web server.
    EXPECT_EQ(b.visiond->wait_exit(scaled(20s)), 255) << b.visiond->err();
    // The port comes after the whole media path, so every bring-up call must have been made, and
    // the full ISP output printed, before the process ends.
    EXPECT_EQ(only(trace_calls(b.visiond->trace()), kBringUp), kBringUp);
    EXPECT_EQ(b.visiond->out(), kIspLinesOk);
    expect_log(b.visiond->err(), {c.log});
}

// Two ways to fail, each by two routes. A missing file and a dangling link fail in open. A regular
// file and /dev/null can be opened but are no terminals, so it is tcgetattr that fails. Each gives
// exactly one log line, which names the step.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaBringUpUart,
    testing::Values(
        UartCase{"Missing", "rm -f dev/ttyS3",
                 {"uart_init", "uart_init.cpp", "\"open /dev/ttyS3 failed!", "open /dev/ttyS3 failed!\n"}},
        UartCase{"DanglingLink", "ln -sf /nonexistent/ttyS3 dev/ttyS3",
                 {"uart_init", "uart_init.cpp", "\"open /dev/ttyS3 failed!", "open /dev/ttyS3 failed!\n"}},
        UartCase{"RegularFile", "echo not a terminal > dev/ttyS3",
                 {"uart_init", "uart_init.cpp", "\"tcgetattr failed!", "tcgetattr failed!\n"}},
        UartCase{"CharacterDeviceThatIsNoTerminal", "ln -sf /dev/null dev/ttyS3",
                 {"uart_init", "uart_init.cpp", "\"tcgetattr failed!", "tcgetattr failed!\n"}}),
    [](const testing::TestParamInfo<UartCase> &i) { return std::string(i.param.name); });

}  // namespace
