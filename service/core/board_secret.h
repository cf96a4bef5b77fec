// SPDX-License-Identifier: MIT
// The board's own secret: a string written on the board's read-only
// partition ("/oem/usr/share/board/secret") when the board is made, and
// printed on its label. It is the board's default web password and the
// reset code that a factory reset asks for. A board without it (or with an
// unusable one) has none: board_secret() is then empty.
#pragma once

#include <string>

constexpr const char *kBoardSecretPath = "/oem/usr/share/board/secret";

// Reads the secret once (at start-up, before any thread that uses it).
// A file that exists but holds no usable secret (empty, longer than 128
// bytes, or bytes other than printable ASCII once the trailing line end is
// dropped) is logged and counts as absent.
void board_secret_load();
const std::string &board_secret();
inline bool board_has_secret() { return !board_secret().empty(); }
