// SPDX-License-Identifier: MIT
// The RTSP server: GStreamer's RTSP server library with one shared media,
// "appsrc ! rtpjpegpay", fed with the preview pictures /api/stream serves.
// One feed thread fetches each picture once (the fetch /api/stream viewers
// share); the payloader makes its RTP packets once; the library sends them
// to every client, over UDP or interleaved on the client's RTSP connection.
// A client whose connection is full has packets dropped (it skips pictures),
// and is closed when it stays full; nobody else waits for it.
//
// Threads: rtsp_server_func runs the server's main loop (every RTSP request,
// every TCP write, the once-a-second checks); rtsp_feed_func pushes the
// pictures. The media's own streaming threads belong to GStreamer.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "log.h"
#include "media.h"
#include "program.h"
#include "rtsp.h"
#include "rtsp_auth.h"
#include "settings.h"

#if defined(__SANITIZE_THREAD__)
// GLib and GStreamer are not built for ThreadSanitizer: their locks (futexes
// of their own) and GLib's slice allocator, which hands memory from thread
// to thread, are invisible to it, so it reports races inside them and on
// memory they recycle, and takes their recursive locks for double locks.
// Plain malloc for GLib, and their frames are not ours to judge.
extern "C" const char *__tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libgio-2.0.so\nrace:libgst\n"
           "mutex:libglib-2.0.so\nmutex:libgobject-2.0.so\nmutex:libgst\n"
           "deadlock:libglib-2.0.so\ndeadlock:libgobject-2.0.so\ndeadlock:libgst\n"
           "called_from_lib:libglib-2.0.so\ncalled_from_lib:libgstreamer-1.0.so\n";
}
namespace {
const int glib_plain_malloc = setenv("G_SLICE", "always-malloc", 0);
}  // namespace
#endif

namespace {

constexpr const char *kMountPath = "/live";
// A session nobody has kept alive (RTSP request or RTCP report) this long is
// ended; clients send their keep-alives at half this time.
constexpr guint kSessionTimeoutS = 8;
// A client whose connection has taken no data for this long (bytes wait,
// none acknowledged) is closed.
constexpr int kStuckSeconds = 5;
// While the program is stopped the last picture goes out again this often:
// often enough that a client starting then (ffmpeg looks at 20 pictures to
// learn the rate) is playing within a few seconds.
constexpr auto kRepeatInterval = std::chrono::milliseconds(200);
constexpr auto kStoppedPoll = std::chrono::milliseconds(50);
constexpr auto kFailedFetchPause = std::chrono::milliseconds(20);
// Pictures closer than this in the media's running time are not sent.
constexpr GstClockTime kMinSpacing = 20 * GST_MSECOND;
// The sensor mode's frame rate (the ONVIF profile offers the same): the
// pictures' time stamps stand on its frame grid.
constexpr int kSensorFps = 15;
// A picture whose capture time puts it further than this behind the
// media's running time sets the grid anew.
constexpr uint64_t kMaxLagSlots = kSensorFps;
// With no client, a picture is kept this often so that a client arriving
// after the program stopped still sees the last one.
constexpr auto kIdleKeepInterval = std::chrono::seconds(2);
// Connections beyond the clients at once (those still logging in, or
// asking for the stream description) are bounded too.
constexpr int kExtraConnections = 8;

const char *kClientStuckKey = "visiond-stuck-seconds";
const char *kClientAckedKey = "visiond-bytes-acked";
const char *kClientHadSessionKey = "visiond-had-session";

// Guards feed_src and feed_media; the feed thread waits on feed_cv for a
// media to feed.
std::mutex rtsp_feed_mtx;
std::condition_variable feed_cv;
GstElement *feed_src = nullptr;     // the shared media's appsrc, while prepared
GstRTSPMedia *feed_media = nullptr;  // its media (not referenced: compared only)

std::atomic<bool> have_picture{false};  // a picture was seen since start
std::atomic<int> connections{0};

GstRTSPServer *rtsp_server = nullptr;
GMainContext *rtsp_context = nullptr;
GMainLoop *rtsp_loop = nullptr;

// ---- the feed ----

void release_picture(gpointer p) { delete static_cast<preview_jpeg_t *>(p); }

// Time stamps on the sensor's frame grid: slot n stands at n / 15 s of the
// media's running time, so every picture's time is a whole number of frame
// intervals (clients guess the frame rate from them; stamps taken from a
// clock as pictures come would jitter). A live picture's slot follows from
// its capture time: frames captured k intervals apart stand k slots apart,
// whatever delay each met on its way here. A picture without one (the last
// picture repeated while the program is stopped) takes the slot of the
// running time. Slots only go up. No stamp stands ahead of the running
// time (the media's sinks would hold the picture until then): a picture
// whose slot would is put on a grid set anew at the running time, and one
// with no free slot left there is not sent.
class frame_grid_t {
  public:
    // The time stamp for a picture captured at capture_us (0: unknown)
    // pushed at running time rt, or GST_CLOCK_TIME_NONE: skip it.
    GstClockTime stamp(uint64_t capture_us, GstClockTime rt) {
        const uint64_t now = slot_at(rt == GST_CLOCK_TIME_NONE ? 0 : rt);
        uint64_t slot = now;
        bool anchor = capture_us != 0;
        if (capture_us != 0 && anchored_) {
            const int64_t us = static_cast<int64_t>(capture_us - anchor_capture_us_);
            const int64_t frames = (us * kSensorFps + (us < 0 ? -500000 : 500000)) / 1000000;  // rounded
            const int64_t from_capture = static_cast<int64_t>(anchor_slot_) + frames;
            if (from_capture >= 0 && static_cast<uint64_t>(from_capture) <= now &&
                static_cast<uint64_t>(from_capture) + kMaxLagSlots >= now) {
                slot = static_cast<uint64_t>(from_capture);
                anchor = false;
            }
        }
        if (any_ && slot <= last_slot_) slot = last_slot_ + 1;
        if (slot > now) return GST_CLOCK_TIME_NONE;
        if (anchor) {
            anchored_ = true;
            anchor_capture_us_ = capture_us;
            anchor_slot_ = slot;
        }
        any_ = true;
        last_slot_ = slot;
        return slot_time(slot);
    }

  private:
    // The last slot at or before t, and a slot's time (rounded up, so that
    // the RTP clock's 90 kHz gives whole intervals of 6000).
    static uint64_t slot_at(GstClockTime t) { return gst_util_uint64_scale(t, kSensorFps, GST_SECOND); }
    static GstClockTime slot_time(uint64_t slot) { return gst_util_uint64_scale_ceil(slot, GST_SECOND, kSensorFps); }

    bool anchored_ = false;         // a live picture set the grid
    uint64_t anchor_capture_us_ = 0;  // its capture time
    uint64_t anchor_slot_ = 0;      // and its slot
    bool any_ = false;              // a picture was stamped
    uint64_t last_slot_ = 0;        // the last one's slot
};

// The picture goes out without a copy: the buffer holds a reference to the
// shared bytes and lets go of it when the last packet has left. Its time
// stamp is set here (not by appsrc as it leaves the queue, where two
// pictures that waited would get nearly the same time).
void push_picture(GstElement *src, const preview_jpeg_t &jpeg, GstClockTime pts) {
    auto *hold = new preview_jpeg_t(jpeg);
    const gsize size = (*hold)->size();
    GstBuffer *buf = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY,
                                                 const_cast<unsigned char *>((*hold)->data()), size, 0, size, hold,
                                                 release_picture);
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DTS(buf) = pts;
    gst_app_src_push_buffer(GST_APP_SRC(src), buf);  // takes the buffer
}

// The media's running time at the appsrc, or none yet. As the pipeline goes
// to PLAYING, an element has its clock before its base time: read then, its
// running time is the clock's whole time (an hour and more), and a picture
// stamped so would be held by the senders until then, and the feed would
// wait as long for the time to move on.
GstClockTime running_time(GstElement *src) {
    if (gst_element_get_base_time(src) == 0) return GST_CLOCK_TIME_NONE;
    return gst_element_get_current_running_time(src);
}

// The appsrc to feed, referenced, or null after waiting `wait`.
GstElement *take_src(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(rtsp_feed_mtx);
    feed_cv.wait_for(lock, wait, [] { return feed_src != nullptr; });
    return feed_src ? GST_ELEMENT(gst_object_ref(feed_src)) : nullptr;
}

void rtsp_feed_func() {
    preview_jpeg_t last;
    uint64_t last_capture_us = 0;
    GstElement *fed = nullptr;  // the appsrc last fed, compared only
    GstClockTime fed_time = GST_CLOCK_TIME_NONE;  // its running time at the last picture
    frame_grid_t grid;  // the stamps of the appsrc fed
    auto last_push = std::chrono::steady_clock::now();
    auto last_keep = last_push - kIdleKeepInterval;
    for (;;) {
        GstElement *src = take_src(std::chrono::milliseconds(200));
        const bool running = rk_program_status() == 1;
        const auto now = std::chrono::steady_clock::now();
        if (!src) {
            fed = nullptr;
            if (running && now - last_keep >= kIdleKeepInterval) {
                preview_jpeg_t jpeg;
                if (rk_preview_jpeg_next(&jpeg, &last_capture_us) == 0) {
                    last = std::move(jpeg);
                    have_picture = true;
                }
                last_keep = now;
            }
            continue;
        }
        // A new media gets one picture (for its stream description), then
        // pictures only while it plays: its running time stands still
        // before (between a client's DESCRIBE and PLAY).
        // Going to PLAYING counts as playing: the change may wait for data.
        GstState state = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
        gst_element_get_state(src, &state, &pending, 0);
        const bool playing = state == GST_STATE_PLAYING || pending == GST_STATE_PLAYING;
        // And a picture only when the media's running time has moved on by a
        // good part of a frame since the last one: no bursts.
        const GstClockTime rt = running_time(src);
        const bool moved = rt != GST_CLOCK_TIME_NONE && (fed_time == GST_CLOCK_TIME_NONE || rt >= fed_time + kMinSpacing);
        const bool first = src != fed;
        if (first) {
            grid = frame_grid_t();
            fed_time = GST_CLOCK_TIME_NONE;
        }
        // Pushes a picture on the grid; false when it has no slot.
        auto push = [&](const preview_jpeg_t &jpeg, uint64_t capture_us) {
            const GstClockTime pts = grid.stamp(capture_us, rt);
            if (pts == GST_CLOCK_TIME_NONE) return false;
            push_picture(src, jpeg, pts);
            last_push = std::chrono::steady_clock::now();
            fed_time = rt == GST_CLOCK_TIME_NONE ? 0 : rt;
            fed = src;
            return true;
        };
        if (first && last && !running) {
            // While the program is stopped: the last picture at once.
            push(last, 0);
        } else if (running) {
            preview_jpeg_t jpeg;
            if (rk_preview_jpeg_next(&jpeg, &last_capture_us) == 0) {
                last = std::move(jpeg);
                have_picture = true;
                if (first || (playing && moved)) push(last, last_capture_us);
            } else {
                std::this_thread::sleep_for(kFailedFetchPause);
            }
        } else {
            // The repeats have no capture time: they stand at the running time.
            if (playing && moved && last && now - last_push >= kRepeatInterval) push(last, 0);
            std::this_thread::sleep_for(kStoppedPoll);
        }
        gst_object_unref(src);
    }
}

// ---- the media ----

void on_media_unprepared(GstRTSPMedia *media, gpointer) {
    {
        std::lock_guard<std::mutex> lock(rtsp_feed_mtx);
        if (feed_media != media) return;
        gst_object_unref(feed_src);
        feed_src = nullptr;
        feed_media = nullptr;
    }
    // The last client has gone; the next one gets a new media.
    LOG("rtsp_server_func", "RTSP media closed\n");
}

void on_media_configure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer) {
    GstElement *top = gst_rtsp_media_get_element(media);
    GstElement *src = gst_bin_get_by_name_recurse_up(GST_BIN(top), "src");
    gst_object_unref(top);
    if (!src) return;
    GstCaps *caps = gst_caps_new_simple("image/jpeg", "width", G_TYPE_INT, 640, "height", G_TYPE_INT, 480,
                                        "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
    // Live pictures, stamped by the feed on the frame grid; at most two
    // wait, the older dropped first, so a stalled pipeline never grows.
    g_object_set(src, "caps", caps, "is-live", TRUE, "do-timestamp", FALSE, "format", GST_FORMAT_TIME, "block", FALSE,
                 "max-buffers", static_cast<guint64>(2), "leaky-type", 2, nullptr);
    gst_caps_unref(caps);
    g_signal_connect(media, "unprepared", G_CALLBACK(on_media_unprepared), nullptr);
    std::lock_guard<std::mutex> lock(rtsp_feed_mtx);
    if (feed_src) gst_object_unref(feed_src);
    feed_src = src;
    feed_media = media;
    feed_cv.notify_all();
}

// ---- the clients ----

GstRTSPStatusCode on_pre_describe(GstRTSPClient *, GstRTSPContext *, gpointer) {
    // Nothing to show yet: no picture since start and no program running.
    if (!have_picture && rk_program_status() != 1) return GST_RTSP_STS_SERVICE_UNAVAILABLE;
    return GST_RTSP_STS_OK;
}

GstRTSPStatusCode on_pre_setup(GstRTSPClient *, GstRTSPContext *ctx, gpointer) {
    // A client that has no session yet would take a new place.
    if (ctx->session) return GST_RTSP_STS_OK;
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(rtsp_server);
    guint n = gst_rtsp_session_pool_get_n_sessions(pool);
    g_object_unref(pool);
    if (n >= static_cast<guint>(settings().rtsp_clients)) {
        LOG("rtsp_server_func", "RTSP client refused: %u clients already\n", n);
        return GST_RTSP_STS_NOT_ENOUGH_BANDWIDTH;
    }
    return GST_RTSP_STS_OK;
}

void on_new_session(GstRTSPClient *client, GstRTSPSession *session, gpointer) {
    gst_rtsp_session_set_timeout(session, kSessionTimeoutS);
    g_object_set_data(G_OBJECT(client), kClientHadSessionKey, GINT_TO_POINTER(1));
}

GstRTSPFilterResult end_session(GstRTSPClient *, GstRTSPSession *session, gpointer pool) {
    gst_rtsp_session_pool_remove(static_cast<GstRTSPSessionPool *>(pool), session);
    return GST_RTSP_FILTER_REMOVE;
}

// A closed connection's sessions end with it, so its place is free at once
// (a session would otherwise wait for its time-out).
void on_client_closed(GstRTSPClient *client, gpointer) {
    --connections;
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(rtsp_server);
    gst_rtsp_client_session_filter(client, end_session, pool);
    g_object_unref(pool);
}

void on_client_connected(GstRTSPServer *, GstRTSPClient *client, gpointer) {
    ++connections;
    g_signal_connect(client, "closed", G_CALLBACK(on_client_closed), nullptr);
    if (connections > settings().rtsp_clients + kExtraConnections) {
        gst_rtsp_client_close(client);
        return;
    }
    g_signal_connect(client, "pre-describe-request", G_CALLBACK(on_pre_describe), nullptr);
    g_signal_connect(client, "pre-setup-request", G_CALLBACK(on_pre_setup), nullptr);
    g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), nullptr);
}

// True when bytes wait on the client's connection and none of them was
// acknowledged since the last look: the client takes no data.
bool connection_stalled(GstRTSPClient *client) {
    GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
    GSocket *socket = conn ? gst_rtsp_connection_get_write_socket(conn) : nullptr;
    if (!socket) return false;
    const int fd = g_socket_get_fd(socket);
    int waiting = 0;
    struct tcp_info info = {};
    socklen_t len = sizeof info;
    if (ioctl(fd, SIOCOUTQ, &waiting) != 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    // 32 bits of the count are enough to see it move.
    const gpointer acked = GUINT_TO_POINTER(static_cast<guint>(info.tcpi_bytes_acked));
    const bool moved = g_object_get_data(G_OBJECT(client), kClientAckedKey) != acked;
    g_object_set_data(G_OBJECT(client), kClientAckedKey, acked);
    return waiting > 0 && !moved;
}

GstRTSPFilterResult count_session(GstRTSPClient *, GstRTSPSession *, gpointer n) {
    ++*static_cast<int *>(n);
    return GST_RTSP_FILTER_KEEP;
}

// Closes a client whose connection stayed full for kStuckSeconds, and one
// whose session has ended (timed out) while its connection stays open.
GstRTSPFilterResult check_client(GstRTSPServer *, GstRTSPClient *client, gpointer) {
    int stuck = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(client), kClientStuckKey));
    stuck = connection_stalled(client) ? stuck + 1 : 0;
    g_object_set_data(G_OBJECT(client), kClientStuckKey, GINT_TO_POINTER(stuck));
    int sessions = 0;
    gst_rtsp_client_session_filter(client, count_session, &sessions);
    const bool had_session = g_object_get_data(G_OBJECT(client), kClientHadSessionKey) != nullptr;
    if (stuck >= kStuckSeconds || (had_session && sessions == 0)) {
        LOG("rtsp_server_func", "RTSP client dropped: %s\n",
            stuck >= kStuckSeconds ? "it takes no data" : "its session ended");
        GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(rtsp_server);
        gst_rtsp_client_session_filter(client, end_session, pool);
        g_object_unref(pool);
        return GST_RTSP_FILTER_REMOVE;
    }
    return GST_RTSP_FILTER_KEEP;
}

gboolean once_a_second(gpointer) {
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(rtsp_server);
    gst_rtsp_session_pool_cleanup(pool);
    g_object_unref(pool);
    gst_rtsp_server_client_filter(rtsp_server, check_client, nullptr);
    return G_SOURCE_CONTINUE;
}

// Sets the server up and runs its loop. GStreamer's start (its plugin
// registry) happens here too, so it never delays the rest of the service.
bool rtsp_server_setup();

void rtsp_server_func() {
    if (!rtsp_server_setup()) return;
    std::thread(rtsp_feed_func).detach();
    g_main_context_push_thread_default(rtsp_context);
    g_main_loop_run(rtsp_loop);
}

bool rtsp_server_setup() {
    if (!gst_init_check(nullptr, nullptr, nullptr)) {
        LOG("rtsp_server_func", "GStreamer init fail: no RTSP\n");
        return false;
    }
    rtsp_context = g_main_context_new();
    rtsp_loop = g_main_loop_new(rtsp_context, FALSE);
    rtsp_server = gst_rtsp_server_new();
    const std::string port = std::to_string(settings().rtsp_port);
    gst_rtsp_server_set_address(rtsp_server, settings().rtsp_address.c_str());
    gst_rtsp_server_set_service(rtsp_server, port.c_str());
    GstRTSPAuth *auth = rtsp_auth_new();
    gst_rtsp_server_set_auth(rtsp_server, auth);
    g_object_unref(auth);

    GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, "( appsrc name=src ! rtpjpegpay name=pay0 pt=26 )");
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    gst_rtsp_media_factory_set_protocols(factory,
                                         static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
    gst_rtsp_media_factory_add_role(factory, "user", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), nullptr);
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(rtsp_server);
    gst_rtsp_mount_points_add_factory(mounts, kMountPath, factory);  // takes the factory
    g_object_unref(mounts);
    g_signal_connect(rtsp_server, "client-connected", G_CALLBACK(on_client_connected), nullptr);

    if (gst_rtsp_server_attach(rtsp_server, rtsp_context) == 0) {
        LOG("rtsp_server_func", "RTSP server start fail! %s:%s\n", settings().rtsp_address.c_str(), port.c_str());
        return false;
    }
    GSource *tick = g_timeout_source_new_seconds(1);
    g_source_set_callback(tick, once_a_second, nullptr, nullptr);
    g_source_attach(tick, rtsp_context);
    g_source_unref(tick);
    LOG("rtsp_server_func", "RTSP server on rtsp://%s:%s%s\n", settings().rtsp_address.c_str(), port.c_str(),
        kMountPath);
    return true;
}

}  // namespace

void rtsp_server_start() { std::thread(rtsp_server_func).detach(); }
