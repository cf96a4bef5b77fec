// SPDX-License-Identifier: MIT
// The live preview over RTSP: motion JPEG over RTP (RFC 2435) at
// rtsp://<address>:<port>/live, the same pictures /api/stream serves, with
// Digest logins against the web password file.
#pragma once

// Starts the RTSP server's threads; on failure the service runs on without
// RTSP (logged).
void rtsp_server_start();
