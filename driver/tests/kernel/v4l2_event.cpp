// SPDX-License-Identifier: MIT
// Events on a file handle, as the kernel's v4l2-event.c and the control
// framework's event part: a subscription per (type, id), control events
// only for a control of the handle's handler, one queued event per
// subscription (a newer one replaces it, the changes merged, and goes to
// the back of the queue), and the lock order control, then file handle.
#include "sim.h"

#include <media/v4l2-event.h>

#include <cerrno>
#include <list>
#include <mutex>

using sim::world;

namespace {

struct Subscription {
    v4l2_fh* fh;
    u32 type, id, flags;
    v4l2_ctrl* ctrl;  // null once its handler is freed
};

struct Queued {
    Subscription* sub;
    v4l2_event event;
};

// A file handle's side: its subscriptions and the events ready to read.
struct FhEvents {
    std::mutex lock;  // the kernel's fh_lock
    std::list<Subscription*> subscribed;
    std::list<Queued> available;
    u32 sequence = 0;
};

using SubList = std::list<Subscription*>;

FhEvents* events_of(v4l2_fh* fh)
{
    return static_cast<FhEvents*>(fh->standin_events);
}

SubList* subs_of(v4l2_ctrl* ctrl)
{
    if (!ctrl->standin_subs)
        ctrl->standin_subs = new SubList;
    return static_cast<SubList*>(ctrl->standin_subs);
}

// As the kernel's fill_event.
v4l2_event ctrl_event(const v4l2_ctrl* ctrl, u32 changes)
{
    v4l2_event ev{};
    ev.type = V4L2_EVENT_CTRL;
    ev.id = ctrl->id;
    ev.u.ctrl.changes = changes;
    ev.u.ctrl.type = ctrl->type;
    ev.u.ctrl.flags = ctrl->flags;
    if (ctrl->type == V4L2_CTRL_TYPE_INTEGER64)
        ev.u.ctrl.value64 = ctrl->val64;
    else
        ev.u.ctrl.value = ctrl->val;
    ev.u.ctrl.minimum = static_cast<s32>(ctrl->minimum);
    ev.u.ctrl.maximum = static_cast<s32>(ctrl->maximum);
    ev.u.ctrl.step = static_cast<s32>(ctrl->step);
    ev.u.ctrl.default_value = static_cast<s32>(ctrl->default_value);
    return ev;
}

// As __v4l2_event_queue_fh with one element per subscription and the
// control events' replace operation.
void queue(Subscription* sub, const v4l2_event& ev)
{
    FhEvents* fe = events_of(sub->fh);
    std::lock_guard<std::mutex> lock(fe->lock);
    Queued q{sub, ev};
    for (auto it = fe->available.begin(); it != fe->available.end(); ++it) {
        if (it->sub == sub) {
            q.event.u.ctrl.changes |= it->event.u.ctrl.changes;
            fe->available.erase(it);
            break;
        }
    }
    q.event.sequence = ++fe->sequence;
    fe->available.push_back(q);
}

Subscription* find(FhEvents* fe, u32 type, u32 id)
{
    for (Subscription* s : fe->subscribed)
        if (s->type == type && s->id == id)
            return s;
    return nullptr;
}

void count_subscription(int delta)
{
    std::lock_guard<std::mutex> lock(world().mu);
    world().live_subscriptions += delta;
}

}  // namespace

extern "C" int v4l2_ctrl_subdev_subscribe_event(struct v4l2_subdev* sd, struct v4l2_fh* fh,
                                                struct v4l2_event_subscription* sub)
{
    (void)sd;
    if (sub->type != V4L2_EVENT_CTRL)
        return -EINVAL;
    FhEvents* fe = events_of(fh);
    {
        std::lock_guard<std::mutex> lock(fe->lock);
        if (find(fe, sub->type, sub->id))
            return 0;  // already listening
    }
    v4l2_ctrl* ctrl = v4l2_ctrl_find(fh->ctrl_handler, sub->id);
    if (!ctrl)
        return -EINVAL;
    auto* s = new Subscription{fh, sub->type, sub->id, sub->flags, ctrl};
    {
        std::lock_guard<std::mutex> lock(fe->lock);
        fe->subscribed.push_back(s);
    }
    count_subscription(1);
    // As v4l2_ctrl_add_event: joins the control's list under its lock and
    // queues the current state when asked.
    mutex_lock(ctrl->handler->lock);
    subs_of(ctrl)->push_back(s);
    if (sub->flags & V4L2_EVENT_SUB_FL_SEND_INITIAL) {
        u32 changes = V4L2_EVENT_CTRL_CH_FLAGS;
        if (!(ctrl->flags & V4L2_CTRL_FLAG_WRITE_ONLY))
            changes |= V4L2_EVENT_CTRL_CH_VALUE;
        queue(s, ctrl_event(ctrl, changes));
    }
    mutex_unlock(ctrl->handler->lock);
    return 0;
}

extern "C" int v4l2_event_unsubscribe(struct v4l2_fh* fh,
                                      const struct v4l2_event_subscription* sub)
{
    if (sub->type == V4L2_EVENT_ALL) {
        v4l2_event_unsubscribe_all(fh);
        return 0;
    }
    FhEvents* fe = events_of(fh);
    Subscription* s;
    {
        std::lock_guard<std::mutex> lock(fe->lock);
        s = find(fe, sub->type, sub->id);
        if (!s)
            return 0;
        fe->subscribed.remove(s);
        fe->available.remove_if([s](const Queued& q) { return q.sub == s; });
    }
    if (s->ctrl) {
        mutex_lock(s->ctrl->handler->lock);
        subs_of(s->ctrl)->remove(s);
        mutex_unlock(s->ctrl->handler->lock);
    }
    delete s;
    count_subscription(-1);
    return 0;
}

extern "C" void v4l2_event_unsubscribe_all(struct v4l2_fh* fh)
{
    for (;;) {
        v4l2_event_subscription sub{};
        {
            FhEvents* fe = events_of(fh);
            std::lock_guard<std::mutex> lock(fe->lock);
            if (fe->subscribed.empty())
                return;
            sub.type = fe->subscribed.front()->type;
            sub.id = fe->subscribed.front()->id;
        }
        v4l2_event_unsubscribe(fh, &sub);
    }
}

extern "C" int v4l2_event_subdev_unsubscribe(struct v4l2_subdev* sd, struct v4l2_fh* fh,
                                             struct v4l2_event_subscription* sub)
{
    (void)sd;
    return v4l2_event_unsubscribe(fh, sub);
}

namespace sim {

void send_ctrl_event(v4l2_ctrl* ctrl, u32 changes)
{
    if (!ctrl->standin_subs)
        return;
    v4l2_event ev = ctrl_event(ctrl, changes);
    for (Subscription* s : *subs_of(ctrl))
        queue(s, ev);
}

void drop_ctrl_subscriptions(v4l2_ctrl* ctrl)
{
    if (!ctrl->standin_subs)
        return;
    for (Subscription* s : *subs_of(ctrl))
        s->ctrl = nullptr;
    delete subs_of(ctrl);
    ctrl->standin_subs = nullptr;
}

void open_fh(v4l2_subdev_fh* fh, v4l2_subdev* sd)
{
    fh->vfh.ctrl_handler = sd->ctrl_handler;
    fh->vfh.standin_events = new FhEvents;
}

void close_fh(v4l2_subdev_fh* fh)
{
    v4l2_event_unsubscribe_all(&fh->vfh);
    delete events_of(&fh->vfh);
    fh->vfh.standin_events = nullptr;
}

int dequeue_event(v4l2_fh* fh, v4l2_event* event)
{
    FhEvents* fe = events_of(fh);
    std::lock_guard<std::mutex> lock(fe->lock);
    if (fe->available.empty())
        return -ENOENT;
    *event = fe->available.front().event;
    fe->available.pop_front();
    event->pending = static_cast<u32>(fe->available.size());
    return 0;
}

}  // namespace sim
