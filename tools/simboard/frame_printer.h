// SPDX-License-Identifier: MIT
// Prints every result frame read from the serial line as one JSON line on
// standard output (bad frames too, as {"type":"bad",...}).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uart_frame_decoder.h"

class FramePrinter {
  public:
    // classes: 0 picks the frame kind from the board's model files (a
    // detector's frames, or a classifier's with its class count).
    FramePrinter(std::string model_dir, size_t classes);
    void feed(const uint8_t *data, size_t len);
    // The line went quiet or lost power: gives up a frame cut short.
    void finish();
    // Picks the frame kind again (after a power cycle or a model change).
    void reconsider();
    // Standard output's reader has gone away (a write failed with EPIPE).
    bool output_gone() const { return output_gone_; }

  private:
    void configure(size_t classes);
    void print(uart_event_t ev);
    void flush();
    std::string model_dir_;
    size_t fixed_classes_;
    size_t classes_ = 0;
    std::vector<uint8_t> buf_;
    std::vector<char> line_;
    uart_decoder_t decoder_{};
    bool output_gone_ = false;
};

// The class count of the board's classifier when it runs one instead of a
// detector, else 0.
size_t board_model_classes(const std::string &model_dir);
