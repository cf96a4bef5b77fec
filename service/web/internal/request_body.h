// SPDX-License-Identifier: MIT
// Reading a request body whole, into memory that grows as the bytes arrive.
#pragma once

#include <cstddef>

struct mg_connection;

// A request body in an anonymous mapping of its own: it grows (doubling) as
// the body arrives, so a client that stalls holds only about what it sent,
// and its memory goes back to the system when the buffer ends (the heap
// would keep a freed segment of many MiB for later use).
struct body_buffer_t {
    char *data = nullptr;
    size_t size = 0;      // bytes received
    size_t capacity = 0;  // bytes mapped
    body_buffer_t() = default;
    body_buffer_t(const body_buffer_t &) = delete;
    body_buffer_t &operator=(const body_buffer_t &) = delete;
    ~body_buffer_t();
};

// Reads exactly `length` bytes of the body into *out. A client that waits
// for "100 Continue" gets it first: reading is the go-ahead, so a handler
// calls this only once its guards and checks have passed. False when the
// body ended early (the client stopped sending, or the request time-out
// passed) or no memory was left for it: the bytes received are then not a
// segment.
bool read_request_body(struct mg_connection *conn, long long length, body_buffer_t *out);
