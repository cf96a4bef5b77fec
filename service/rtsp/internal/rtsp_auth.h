// SPDX-License-Identifier: MIT
// Digest logins for RTSP against the web password file (realm "admin"),
// reread whenever the file changes (chpasswd, erase), with the web's
// per-address limit on failed logins.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

// A new authenticator; the caller owns the reference.
GstRTSPAuth *rtsp_auth_new();
