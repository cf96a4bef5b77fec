// The two access guards every guarded route runs before any work:
// first the Host check, then the digest gate.
#pragma once

struct mg_connection;

// True when the Host header is exactly the device's link address; otherwise
// the 401 "Auth Error" reply (no challenge) has been sent.
bool check_host(struct mg_connection *conn);

// True when the request carries valid Digest credentials for realm "admin";
// otherwise the Digest challenge has been sent.
bool check_digest(struct mg_connection *conn);

// Both guards in their order; false when one of them has answered (401).
bool check_host_and_digest(struct mg_connection *conn);
