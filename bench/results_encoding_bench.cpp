// SPDX-License-Identifier: MIT
// The result encodings: the two JSON writers and the two UART writers (to
// /dev/null), at their usual sizes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "result_json.h"
#include "result_uart.h"

namespace {

// Times each result encoder on a fixed input that is built before the timing loop, so building it
// does not count. The JSON results pass through DoNotOptimize so that the compiler cannot drop the
// calls, while the UART writers get a descriptor on /dev/null. The score encoders run with 6 and
// with 1000 entries, taken from the registered argument.
std::vector<__detect_result_t> eight_detections() {
    std::vector<__detect_result_t> r;
    for (int i = 0; i < 8; ++i) r.push_back({i * 9, 250 - 20 * i, 10 + 70 * i, 20 + 50 * i, 80 + 70 * i, 200 + 30 * i});
    return r;
}

std::vector<uint8_t> scores(size_t n) {
    std::vector<uint8_t> s(n);
    // The cast keeps the low eight bits: entry 7 is 259, stored as 3.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint8_t>(i * 37);
    return s;
}

void BM_json_od_dump_8(benchmark::State &state) {
    const auto d = eight_detections();
    for (auto _ : state) benchmark::DoNotOptimize(json_od_dump(d));
}
BENCHMARK(BM_json_od_dump_8);

void BM_json_cf_dump(benchmark::State &state) {
    const auto s = scores(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(json_cf_dump(s));
}
BENCHMARK(BM_json_cf_dump)->Arg(6)->Arg(1000);

void BM_uart_od_output_8(benchmark::State &state) {
    const int fd = open("/dev/null", O_WRONLY);
    const auto d = eight_detections();
    for (auto _ : state) uart_od_output(fd, d);
    close(fd);
}
BENCHMARK(BM_uart_od_output_8);

void BM_uart_cf_output(benchmark::State &state) {
    const int fd = open("/dev/null", O_WRONLY);
    const auto s = scores(static_cast<size_t>(state.range(0)));
    for (auto _ : state) uart_cf_output(fd, s);
    close(fd);
}
BENCHMARK(BM_uart_cf_output)->Arg(6)->Arg(1000);

}  // namespace
