// SPDX-License-Identifier: MIT
// An RTSP authenticator that checks Digest logins against the web password
// file. GStreamer's own authenticator does the Digest check from the file's
// HA1 digests (no clear password is needed); this one rereads the file when
// it has changed, and counts failed logins per client address in the same
// table as the web, so guessing through RTSP is bounded as it is there.
#include "rtsp_auth.h"

#include <sys/stat.h>
#include <time.h>

#include <string>

#include "log.h"
#include "login_limits.h"
#include "password_file.h"

struct VisiondRtspAuth {
    GstRTSPAuth parent;
};

struct VisiondRtspAuthClass {
    GstRTSPAuthClass parent_class;
};

G_DEFINE_TYPE(VisiondRtspAuth, visiond_rtsp_auth, GST_TYPE_RTSP_AUTH)

namespace {

// The password file as last read: a new file (chpasswd and erase replace it
// whole) has a new inode, a change in place a new time or size. Touched only
// by the server's own thread, which runs every RTSP request.
struct file_seen_t {
    bool read = false;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};
};
file_seen_t password_seen;

int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

GstRTSPToken *user_token() {
    return gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "user", nullptr);
}

// Rereads the password file when it changed. The user the service writes is
// removed first, so a file without its line lets nobody in; a file that
// cannot be read or parsed lets nobody in either, as on the web.
void reload_if_changed(GstRTSPAuth *auth) {
    const std::string path = password_file_path();
    struct stat st;
    bool present = stat(path.c_str(), &st) == 0;
    if (password_seen.read && present && st.st_ino == password_seen.ino && st.st_size == password_seen.size &&
        st.st_mtim.tv_sec == password_seen.mtime.tv_sec && st.st_mtim.tv_nsec == password_seen.mtime.tv_nsec)
        return;
    gst_rtsp_auth_remove_digest(auth, kPasswordUser);
    password_seen = {};
    if (!present) return;
    GstRTSPToken *token = user_token();
    if (gst_rtsp_auth_parse_htdigest(auth, path.c_str(), token)) {
        password_seen.read = true;
        password_seen.ino = st.st_ino;
        password_seen.size = st.st_size;
        password_seen.mtime = st.st_mtim;
    } else {
        LOG("rtsp_auth", "password file unreadable: RTSP logins refused\n");
    }
    gst_rtsp_token_unref(token);
}

}  // namespace

static gboolean visiond_rtsp_auth_authenticate(GstRTSPAuth *auth, GstRTSPContext *ctx) {
    reload_if_changed(auth);
    const gchar *ip = ctx->conn ? gst_rtsp_connection_get_ip(ctx->conn) : nullptr;
    const std::string address = ip ? ip : "";
    const int64_t now_ms = monotonic_ms();
    gchar *header = nullptr;
    bool has_login = ctx->request &&
                     gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &header, 0) == GST_RTSP_OK;
    // A login is checked only within the web's guessing limits (per address
    // and board-wide); a locked-out address gets the challenge unchecked.
    bool budget = false;
    if (has_login && login_check_begin(address, now_ms, &budget) > 0) return FALSE;
    GstRTSPAuthClass *parent = GST_RTSP_AUTH_CLASS(visiond_rtsp_auth_parent_class);
    if (!parent->authenticate(auth, ctx)) {
        if (has_login) login_token_back(budget, now_ms);
        return FALSE;
    }
    // The parent sets a token only for a valid login.
    if (ctx->token) {
        if (has_login) login_succeeded(address, budget, now_ms);
    } else if (has_login) {
        login_failed(address, now_ms);
    }
    return TRUE;
}

static void visiond_rtsp_auth_class_init(VisiondRtspAuthClass *klass) {
    reinterpret_cast<GstRTSPAuthClass *>(klass)->authenticate = visiond_rtsp_auth_authenticate;
}

static void visiond_rtsp_auth_init(VisiondRtspAuth *) {}

GstRTSPAuth *rtsp_auth_new() {
    GstRTSPAuth *auth = GST_RTSP_AUTH(g_object_new(visiond_rtsp_auth_get_type(), nullptr));
    gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
    gst_rtsp_auth_set_realm(auth, kPasswordRealm);
    reload_if_changed(auth);
    return auth;
}
