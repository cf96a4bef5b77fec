// SPDX-License-Identifier: MIT
// The access guards the routes run before any work: the Host check, the
// cross-site check of the state-changing routes, then the digest gate.
#pragma once

struct mg_connection;

// True when the Host header is exactly the device's link address; otherwise
// the 401 "Auth Error" reply (no challenge) has been sent.
bool check_host(struct mg_connection *conn);

// True unless the browser says the request comes from another site
// ("Sec-Fetch-Site: cross-site", or an "Origin" other than the board's own
// "http://<link address>"); otherwise 403 "Cross-site request refused" has
// been sent. A client that sends neither header passes.
bool check_same_site(struct mg_connection *conn);

// True when the request carries valid Digest credentials for realm "admin"
// that were not used before: the header's uri is the request's, its nonce
// count is new for its nonce, and the nonce is within its lifetime.
// Otherwise the Digest challenge has been sent (with stale=true for an
// expired nonce), or 429 while the client's address is locked out after
// repeated failures.
bool check_digest(struct mg_connection *conn);

// Host check and digest gate in their order; false when one has answered.
bool check_host_and_digest(struct mg_connection *conn);

// The guards of a state-changing route: Host, same site, digest.
bool check_command_guards(struct mg_connection *conn);
