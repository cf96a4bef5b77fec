// SPDX-License-Identifier: MIT
#include "request_body.h"

#include <strings.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "civetweb.h"
#include "replies.h"

namespace {

constexpr size_t kFirstMapBytes = 64 * 1024;  // then doubled as the body arrives
constexpr const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Grows the buffer to `capacity` bytes, keeping what it holds: a new mapping,
// the bytes copied, the old one unmapped (mremap would save the copy, but the
// thread sanitizer does not follow it, and sees a later mapping at the freed
// address as shared with this thread). Doubling keeps the copies under the
// body's size in all.
bool grow(body_buffer_t *b, size_t capacity) {
    void *p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    if (b->data) {
        std::memcpy(p, b->data, b->size);
        munmap(b->data, b->capacity);
    }
    b->data = static_cast<char *>(p);
    b->capacity = capacity;
    return true;
}

// An HTTP/1.1 client that sent "Expect: 100-continue" waits for the
// go-ahead before it sends the body (curl gives up waiting after a second).
void send_continue_if_expected(struct mg_connection *conn) {
    const char *expect = mg_get_header(conn, "Expect");
    const char *version = mg_get_request_info(conn)->http_version;
    if (!expect || strcasecmp(expect, "100-continue") != 0 || !version || std::strcmp(version, "1.1") != 0) return;
    mg_write(conn, kContinue, sizeof kContinue - 1);
    reply_note_continue_sent(conn);
}

}  // namespace

body_buffer_t::~body_buffer_t() {
    if (data) munmap(data, capacity);
}

bool read_request_body(struct mg_connection *conn, long long length, body_buffer_t *out) {
    const size_t total = static_cast<size_t>(length);
    if (total == 0) return true;
    send_continue_if_expected(conn);
    while (out->size < total) {
        if (out->size == out->capacity &&
            !grow(out, std::min(total, std::max(kFirstMapBytes, out->capacity * 2))))
            return false;
        int n = mg_read(conn, out->data + out->size, out->capacity - out->size);
        if (n <= 0) return false;
        out->size += static_cast<size_t>(n);
    }
    return true;
}
