// simboard: the simulated camera board a user runs on a PC. See --help.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "supervisor.h"

namespace {

namespace fs = std::filesystem;

// The default board root: beside the simboard binary, in the build tree.
std::string default_root() {
    std::error_code ec;
    // Without a readable /proc/self/exe the root falls back to simboard-root in the current
    // directory.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::absolute("simboard-root").string();
    return (self.parent_path() / "simboard-root").string();
}

// The two %s in the text take the default root and the built-in visiond path, in that order.
void usage(FILE *f) {
    std::fprintf(f,
                 "Usage: simboard [options]\n"
                 "Runs the simulated camera board: lays out its file tree, links a pseudo-terminal\n"
                 "as its serial port, starts visiond, prints every result frame of the serial line\n"
                 "as a JSON line on standard output, and power-cycles the board when it reboots.\n"
                 "Ctrl-C powers it off, and so does the reader of standard output going away\n"
                 "(simboard | head -2).\n"
                 "\n"
                 "  --demo          install the demo detector and labels on a board without a model\n"
                 "                  (a model there is kept) and start the program at once\n"
                 "  --start         start the program at once (visiond's argument \"1\") with the\n"
                 "                  model already on the board\n"
                 "  --port N        web port (default 8080)\n"
                 "  --root DIR      board root; userdata and flash are kept there across runs\n"
                 "                  (default: simboard-root beside this binary, now %s)\n"
                 "  --fps N         camera frame rate (VISIOND_SIM_FPS; 0 = as fast as frames are taken)\n"
                 "  --scene S       camera scene (VISIOND_SIM_SCENE): a scene file (JSON) or a folder\n"
                 "                  of JPEG pictures; default the built-in moving rectangles\n"
                 "  --classes N     decode the serial frames as a classifier's N class scores\n"
                 "                  (default: chosen from the model files on the board)\n"
                 "  --capture FILE  also write every raw byte of the serial line to FILE\n"
                 "                  (for uart_decode FILE, or a microcontroller's test)\n"
                 "  --no-pacing     read the serial line as fast as visiond writes it; by default\n"
                 "                  it carries 11 520 bytes a second, as at 115200 baud 8N1\n"
                 "  --visiond PATH  the visiond binary (default %s)\n"
                 "  --verbose       visiond's output on standard error instead of <root>/visiond.log\n"
                 "  --help          this text\n"
                 "\n"
                 "Environment passed to visiond as it is: VISIOND_DEFAULT_PASSWORD, VISIOND_SIM_FPS,\n"
                 "VISIOND_SIM_SCENE, VISIOND_SIM_FAULTS, VISIOND_RTSP_PORT, VISIOND_RTSP_CLIENTS,\n"
                 "VISIOND_DISCOVERY_PORT, VISIOND_LISTEN_ADDRESS. simboard sets VISIOND_ROOT, VISIOND_HTTP_PORT,\n"
                 "VISIOND_LINK_ADDRESS (127.0.0.1:PORT) and SIMBOARD_PID.\n",
                 default_root().c_str(), SIMBOARD_VISIOND_BIN);
}

// Accepts a whole decimal number from lo to hi, both included, and leaves *out alone otherwise.
// "8080" passes for 1..65535; "80x" fails because end stops at the x, and "" because end never
// leaves s.
bool parse_int(const char *s, long lo, long hi, long *out) {
    char *end;
    // strtol reports overflow only through errno and does not clear it on success, so an old error
    // would reject a good number.
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno || end == s || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Returns -1 to carry on, or the exit status.
int parse_options(int argc, char **argv, simboard_config_t *c) {
    // Each turn handles one option; value() moves i on by one more when the option takes a value.
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        // Takes the next argument as the option's value, or returns false when the option is the
        // last argument.
        auto value = [&](const char **v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        // Reset for each option, so a non-null v in the error branch means this option's value was
        // read.
        const char *v = nullptr;
        long n = 0;
        if (opt == "--help" || opt == "-h") {
            usage(stdout);
            return 0;
        } else if (opt == "--demo") {
            c->demo = true;
        } else if (opt == "--start") {
            c->boot.argument = "1";
        } else if (opt == "--verbose") {
            c->verbose = true;
        } else if (opt == "--port" && value(&v) && parse_int(v, 1, 65535, &n)) {
            c->port = static_cast<int>(n);
        } else if (opt == "--root" && value(&v) && *v) {
            c->root = v;
        } else if (opt == "--fps" && value(&v) && parse_int(v, 0, 1000, &n)) {
            // parse_int only checks the range here; the text itself is passed on, since the
            // environment holds strings.
            c->boot.env["VISIOND_SIM_FPS"] = v;
        } else if (opt == "--scene" && value(&v) && *v) {
            // Made absolute so the path does not depend on the working directory of the process
            // that opens it.
            c->boot.env["VISIOND_SIM_SCENE"] = fs::absolute(v).string();
        } else if (opt == "--classes" && value(&v) && parse_int(v, 1, 100000, &n)) {
            c->classes = static_cast<size_t>(n);
        } else if (opt == "--capture" && value(&v) && *v) {
            c->capture_path = v;
        } else if (opt == "--no-pacing") {
            c->paced = false;
        } else if (opt == "--visiond" && value(&v) && *v) {
            c->boot.binary = fs::absolute(v).string();
        } else {
            std::fprintf(stderr, "simboard: bad option or value: %s%s%s\n", opt.c_str(), v ? " " : "", v ? v : "");
            std::fprintf(stderr, "Try simboard --help.\n");
            return 2;
        }
    }
    return -1;
}

}  // namespace

// Fills in the build-time paths, lets the options override the visiond binary, then settles the
// root and checks the binary before simboard_run touches the board's files.
int main(int argc, char **argv) {
    simboard_config_t config;
    config.template_dir = std::string(SIMBOARD_SOURCE_DIR) + "/board/rootfs";
    config.models_dir = std::string(SIMBOARD_SOURCE_DIR) + "/board/models";
    config.boot.binary = SIMBOARD_VISIOND_BIN;
    int status = parse_options(argc, argv, &config);
    // 0 after --help and 2 after a bad option both end here; only -1 goes on.
    if (status >= 0) return status;
    // --demo implies --start. Set after parsing, so the order of the two options does not matter.
    if (config.demo) config.boot.argument = "1";
    // The supervisor needs an absolute root: it goes into visiond's environment and into the link
    // and log paths. "../b/./c" started from /x/a becomes /x/b/c.
    config.root = config.root.empty() ? default_root() : fs::absolute(config.root).lexically_normal().string();
    if (access(config.boot.binary.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "simboard: cannot run visiond at %s (build it, or give --visiond PATH)\n",
                     config.boot.binary.c_str());
        return 1;
    }
    // Stretches the boot timeout on slow test runs: a value of 3 turns 60 s into 180 s. Text that
    // is not a number gives 0 from atoi, which max raises to 1.
    if (const char *slow = std::getenv("VISIOND_TEST_SLOWDOWN")) config.boot_timeout_s *= std::max(1, std::atoi(slow));
    return simboard_run(config);
}
