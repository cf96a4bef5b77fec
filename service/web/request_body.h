// Reading a request body whole.
#pragma once

#include <vector>

struct mg_connection;

// Reads exactly `length` bytes of the body into *out (resized to fit).
// False when the body ended early (the client stopped sending, or the
// request time-out passed): the bytes received are then not a segment.
bool read_request_body(struct mg_connection *conn, long long length, std::vector<char> *out);
