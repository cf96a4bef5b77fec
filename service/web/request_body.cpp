#include "request_body.h"

#include "civetweb.h"

bool read_request_body(struct mg_connection *conn, long long length, std::vector<char> *out) {
    out->resize(static_cast<size_t>(length));
    size_t got = 0;
    while (got < out->size()) {
        int n = mg_read(conn, out->data() + got, out->size() - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}
