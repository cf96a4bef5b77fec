// SPDX-License-Identifier: MIT
#include "frame_printer.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "uart_frame_json.h"

namespace {
// Turns raw serial bytes into JSON lines: feed() draws events from the decoder until none is left,
// and print() formats each one and writes it out. The decoder and both buffers depend on the class
// count, so configure() sets them up together. Unless a fixed count was given, bad frames make
// feed() look at the model files again.
bool exists(const std::string &path) {
    std::ifstream f(path);
    return static_cast<bool>(f);
}
}  // namespace

size_t board_model_classes(const std::string &model_dir) {
    // The service prefers the detector when both are there.
    if (exists(model_dir + "/yolov5.rknn")) return 0;
    std::ifstream f(model_dir + "/mobilenet.rknn");
    if (!f) return 0;
    // Parsed without exceptions: a broken file gives a discarded value and so 0, like a missing
    // one.
    nlohmann::json model = nlohmann::json::parse(f, nullptr, false);
    if (model.is_discarded() || !model.is_object() || !model.contains("classes") ||
        !model["classes"].is_number_unsigned())
        return 0;
    size_t classes = model["classes"].get<size_t>();
    // The count sizes the buffers, so an absurd one from the file is not let through.
    return classes <= 100000 ? classes : 0;
}

FramePrinter::FramePrinter(std::string model_dir, size_t classes)
    : model_dir_(std::move(model_dir)), fixed_classes_(classes) {
    configure(classes ? classes : board_model_classes(model_dir_));
}

void FramePrinter::configure(size_t classes) {
    classes_ = classes;
    buf_.assign(UART_DECODER_BUFFER_SIZE(classes), 0);
    line_.assign(UART_FRAME_JSON_SIZE(classes), 0);
    uart_decoder_init(&decoder_, classes, buf_.data(), buf_.size());
}

void FramePrinter::reconsider() {
    if (fixed_classes_) return;
    size_t classes = board_model_classes(model_dir_);
    // Only a changed count sets the decoder up again, which would lose a partly received frame.
    if (classes != classes_) configure(classes);
}

void FramePrinter::print(uart_event_t ev) {
    if (uart_frame_json(&decoder_, ev, line_.data(), line_.size()) < 0) return;
    std::fputs(line_.data(), stdout);
    std::fputc('\n', stdout);
}

void FramePrinter::feed(const uint8_t *data, size_t len) {
    for (uart_event_t ev; (ev = uart_decoder_next(&decoder_, &data, &len)) != UART_EVENT_NONE;) {
        print(ev);
        // Frames of the other kind: the user may have started another model.
        if (ev == UART_EVENT_BAD_COUNT || ev == UART_EVENT_BAD_CHECK) reconsider();
    }
    flush();
}

void FramePrinter::flush() {
    // errno is read straight after the failed flush, before another call can change it.
    if (std::fflush(stdout) == EOF && errno == EPIPE) output_gone_ = true;
}

void FramePrinter::finish() {
    for (uart_event_t ev; (ev = uart_decoder_finish(&decoder_)) != UART_EVENT_NONE;) print(ev);
    flush();
}
