// SPDX-License-Identifier: MIT
// The access guards, run by the dispatcher (web_server.cpp) in the order a
// route's access level gives: the Host check, the same-origin check of the
// state-changing routes, then the Digest login or the reset code. Each
// gives 0 when the request may go on, else the status of the reply it has
// sent (the route then does nothing).
#pragma once

struct mg_connection;

// The Host header is exactly the device's link address; else 401 "Auth
// Error" without a challenge.
int guard_host(struct mg_connection *conn);

// The request comes from the board's own pages or from no browser page:
// "Sec-Fetch-Site", when present, is "same-origin" or "none", and "Origin",
// when present, is "http://<link address>". Else 403 "Cross-site request
// refused".
int guard_same_origin(struct mg_connection *conn);

// Valid Digest credentials for realm "admin" that were not used before: the
// header's uri is the request target as sent, the nonce is one the board
// issued within the nonce lifetime, its count is new, and the response
// matches a user of the password file. Else a Digest challenge (with
// stale=true when the nonce is not one to use any more), or 429 while the
// guessing limits hold the client back.
int guard_digest(struct mg_connection *conn);

// On a board with a secret: the form body holds "code" equal to it (compared
// in constant time, under the guessing limits). Else 400 (no code), 403
// (a wrong code) or 429. A board without a secret asks for no code.
int guard_reset_code(struct mg_connection *conn);
