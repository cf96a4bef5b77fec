// SPDX-License-Identifier: MIT
#include "result_json.h"

#include <charconv>

namespace {

// Appends the decimal form of v (as "%d" prints it) and a comma.
void append_number(std::string &text, int32_t v) {
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    text.append(digits, end);
    text.push_back(',');
}

// Closes an array that was opened with "[" and whose elements each end in a
// comma: the last comma becomes the "]".
void close_array(std::string &text) {
    if (text.back() == ',')
        text.back() = ']';
    else
        text.push_back(']');
}

}  // namespace

std::string json_od_dump(const std::vector<__detect_result_t> &records) {
    std::string text;
    text.reserve(2 + records.size() * 32);
    text.push_back('[');
    for (const __detect_result_t &r : records) {
        text.push_back('[');
        append_number(text, r.score);
        append_number(text, r.class_id);
        append_number(text, r.left);
        append_number(text, r.top);
        append_number(text, r.right);
        append_number(text, r.bottom);
        close_array(text);
        text.push_back(',');
    }
    close_array(text);
    return text;
}

std::string json_cf_dump(const std::vector<uint8_t> &scores) {
    std::string text;
    text.reserve(2 + scores.size() * 4);
    text.push_back('[');
    for (uint8_t s : scores) append_number(text, s);
    close_array(text);
    return text;
}
