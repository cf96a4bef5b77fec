// SPDX-License-Identifier: MIT
// The control framework: a handler owns its controls; standard controls
// take their type from their ID; a set clamps or checks the value, takes the
// handler's lock and calls s_ctrl only when the value changes.
#include "sim.h"

#include <cerrno>

using sim::world;

namespace {

using CtrlList = std::vector<v4l2_ctrl*>;

// Null after a failed init and after a free, so callers test the result before using it. The
// handler owns both the list and the controls in it.
CtrlList* ctrls_of(v4l2_ctrl_handler* hdl)
{
    return static_cast<CtrlList*>(hdl->standin_ctrls);
}

// Type and fixed flags of the standard controls the driver creates.
bool std_type(u32 id, enum v4l2_ctrl_type* type, u32* flags)
{
    *flags = 0;
    // An ID without a case here makes new_ctrl fail with -EINVAL, so a further standard control
    // needs its type added first. PIXEL_RATE alone becomes read-only here; for other controls the
    // driver sets that flag itself.
    switch (id) {
    case V4L2_CID_LINK_FREQ:
        *type = V4L2_CTRL_TYPE_INTEGER_MENU;
        return true;
    case V4L2_CID_PIXEL_RATE:
        *type = V4L2_CTRL_TYPE_INTEGER64;
        *flags = V4L2_CTRL_FLAG_READ_ONLY;
        return true;
    case V4L2_CID_TEST_PATTERN:
        *type = V4L2_CTRL_TYPE_MENU;
        return true;
    case V4L2_CID_HBLANK:
    case V4L2_CID_VBLANK:
    case V4L2_CID_EXPOSURE:
    case V4L2_CID_ANALOGUE_GAIN:
        *type = V4L2_CTRL_TYPE_INTEGER;
        return true;
    default:
        return false;
    }
}

bool is_menu(enum v4l2_ctrl_type type)
{
    return type == V4L2_CTRL_TYPE_MENU || type == V4L2_CTRL_TYPE_INTEGER_MENU;
}

// Keeps the first error only. new_ctrl returns early once hdl->error is set, so one failed control
// also stops those after it.
int handler_error(v4l2_ctrl_handler* hdl, int err)
{
    if (!hdl->error)
        hdl->error = err;
    return err;
}

// Shared by the three creators. Failure shows as null and in hdl->error, so a caller can create a
// whole series and check the error once at the end.
v4l2_ctrl* new_ctrl(v4l2_ctrl_handler* hdl, const struct v4l2_ctrl_ops* ops, u32 id,
                    bool menu, s64 min, s64 max, u64 step, s64 def, u64 mask)
{
    if (hdl->error)
        return nullptr;
    if (!ctrls_of(hdl)) {
        handler_error(hdl, -EINVAL);
        return nullptr;
    }
    enum v4l2_ctrl_type type;
    u32 flags;
    // The type from the ID must fit the creator used: HBLANK through a menu creator, or
    // TEST_PATTERN through v4l2_ctrl_new_std, ends in -EINVAL.
    if (!std_type(id, &type, &flags) || is_menu(type) != menu) {
        handler_error(hdl, -EINVAL);
        return nullptr;
    }
    // Lets a test pick the one control whose creation fails as if memory had run out.
    if (id == world().board.ctrl_fail_id) {
        handler_error(hdl, -ENOMEM);
        return nullptr;
    }
    // A range of one value, such as 154..154, is allowed. A zero step is refused because validate
    // divides by it.
    if (min > max || def < min || def > max || (!menu && step == 0)) {
        handler_error(hdl, -ERANGE);
        return nullptr;
    }
    // The default may not be a masked item: with mask 0x2, item 1 is skipped and a default of 1 is
    // refused.
    if (menu && (mask & (1ULL << def))) {
        handler_error(hdl, -EINVAL);
        return nullptr;
    }
    v4l2_ctrl* ctrl = new v4l2_ctrl{};
    ctrl->handler = hdl;
    ctrl->ops = ops;
    ctrl->id = id;
    ctrl->type = type;
    ctrl->minimum = min;
    ctrl->maximum = max;
    ctrl->step = menu ? 1 : step;
    ctrl->default_value = def;
    ctrl->menu_skip_mask = mask;
    ctrl->flags = flags;
    // val holds 32 bits and val64 the full default; events for INTEGER64 controls read val64,
    // events for the others val.
    ctrl->val = static_cast<s32>(def);
    ctrl->val64 = def;
    // Creation order is kept, because handler setup and sim::controls() both walk the list in this
    // order.
    ctrls_of(hdl)->push_back(ctrl);
    return ctrl;
}

// The value a set would store, or an error, as the kernel validates it.
int validate(const v4l2_ctrl* ctrl, s64* val)
{
    // Menu indexes are refused rather than clamped, since a neighbouring index is a different
    // choice and not a nearby value.
    if (is_menu(ctrl->type)) {
        if (*val < ctrl->minimum || *val > ctrl->maximum)
            return -ERANGE;
        if (ctrl->menu_skip_mask & (1ULL << *val))
            return -EINVAL;
        return 0;
    }
    s64 v = *val < ctrl->minimum ? ctrl->minimum : (*val > ctrl->maximum ? ctrl->maximum : *val);
    s64 step = static_cast<s64>(ctrl->step);
    s64 offset = v - ctrl->minimum;
    // Rounds to the nearest step counted from the minimum, not from zero. With minimum 1 and step
    // 4, a request of 8 has offset 7, (7 + 2) / 4 = 2 steps, and becomes 9.
    offset = step * ((offset + step / 2) / step);
    *val = ctrl->minimum + offset;
    return 0;
}

}  // namespace

extern "C" int v4l2_ctrl_handler_init_class(struct v4l2_ctrl_handler* hdl,
                                            unsigned int nr_of_controls_hint, void* key,
                                            const char* name)
{
    (void)key;
    (void)name;
    mutex_init(&hdl->_lock);
    // A driver may point lock at its own mutex afterwards, so the code here locks through
    // hdl->lock and not _lock.
    hdl->lock = &hdl->_lock;
    hdl->nr_of_controls_hint = nr_of_controls_hint;
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    int err = w.board.ctrl_handler_init_error;
    sim::record("ctrl handler init " + std::to_string(nr_of_controls_hint) +
                (err ? " -> " + std::to_string(err) : ""));
    hdl->error = err;
    // A failed init leaves no list, which makes find return null and free stop early.
    // live_handlers rises only together with a list, so the count stays balanced.
    hdl->standin_ctrls = nullptr;
    if (!err) {
        hdl->standin_ctrls = new CtrlList;
        w.live_handlers++;
    }
    return err;
}

extern "C" void v4l2_ctrl_handler_free(struct v4l2_ctrl_handler* hdl)
{
    sim::World& w = world();
    std::lock_guard<std::mutex> lock(w.mu);
    sim::record("ctrl handler free");
    CtrlList* list = ctrls_of(hdl);
    if (!list)
        return;
    for (v4l2_ctrl* c : *list) {
        // Subscriptions outlive the control. Their pointer to it has to be cleared before the
        // delete, or a later unsubscribe would lock through freed memory.
        sim::drop_ctrl_subscriptions(c);
        delete c;
    }
    delete list;
    hdl->standin_ctrls = nullptr;
    w.live_handlers--;
}

extern "C" struct v4l2_ctrl* v4l2_ctrl_new_std(struct v4l2_ctrl_handler* hdl,
                                               const struct v4l2_ctrl_ops* ops, u32 id, s64 min,
                                               s64 max, u64 step, s64 def)
{
    return new_ctrl(hdl, ops, id, false, min, max, step, def, 0);
}

extern "C" struct v4l2_ctrl* v4l2_ctrl_new_std_menu_items(struct v4l2_ctrl_handler* hdl,
                                                          const struct v4l2_ctrl_ops* ops, u32 id,
                                                          u8 max, u64 mask, u8 def,
                                                          const char* const* qmenu)
{
    // max is the index of the last item, not the number of items: five menu entries need max 4.
    v4l2_ctrl* ctrl = new_ctrl(hdl, ops, id, true, 0, max, 1, def, mask);
    if (ctrl)
        ctrl->qmenu = qmenu;
    return ctrl;
}

extern "C" struct v4l2_ctrl* v4l2_ctrl_new_int_menu(struct v4l2_ctrl_handler* hdl,
                                                    const struct v4l2_ctrl_ops* ops, u32 id,
                                                    u8 max, u8 def, const s64* qmenu_int)
{
    v4l2_ctrl* ctrl = new_ctrl(hdl, ops, id, true, 0, max, 1, def, 0);
    if (ctrl)
        ctrl->qmenu_int = qmenu_int;
    return ctrl;
}

extern "C" struct v4l2_ctrl* v4l2_ctrl_find(struct v4l2_ctrl_handler* hdl, u32 id)
{
    // A null handler is accepted; sim::set_control relies on this to return -EINVAL when there is
    // no subdevice.
    CtrlList* list = hdl ? ctrls_of(hdl) : nullptr;
    if (!list)
        return nullptr;
    for (v4l2_ctrl* c : *list)
        if (c->id == id)
            return c;
    return nullptr;
}

// Takes the handler's lock itself, so the caller must not hold it.
extern "C" int v4l2_ctrl_s_ctrl(struct v4l2_ctrl* ctrl, s32 val)
{
    s64 v = val;
    int ret = validate(ctrl, &v);
    if (ret)
        return ret;
    mutex_lock(ctrl->handler->lock);
    // The comparison uses the adjusted value: asking for 100 on a 1..63 control already at 63
    // returns 0 with no s_ctrl call and no event.
    if (v != ctrl->val) {
        s32 old = ctrl->val;
        // s_ctrl receives only the control, so the new value must be stored before the call. If
        // the call fails, the old value comes back and no event is sent.
        ctrl->val = static_cast<s32>(v);
        if (ctrl->ops && ctrl->ops->s_ctrl)
            ret = ctrl->ops->s_ctrl(ctrl);
        if (ret)
            ctrl->val = old;
        else
            sim::send_ctrl_event(ctrl, V4L2_EVENT_CTRL_CH_VALUE);
    }
    mutex_unlock(ctrl->handler->lock);
    return ret;
}

// As the kernel's: with the handler's lock held by the caller, every
// writable control's current value goes to s_ctrl, in creation order; the
// first error stops it.
extern "C" int __v4l2_ctrl_handler_setup(struct v4l2_ctrl_handler* hdl)
{
    // A successful trylock proves that nobody held the lock. It is released at once and setup
    // still runs; the mistake shows only in lock_errors.
    if (pthread_mutex_trylock(&hdl->lock->lock) == 0) {
        pthread_mutex_unlock(&hdl->lock->lock);
        std::lock_guard<std::mutex> lock(world().mu);
        world().lock_errors++;  // called without the handler's lock
    }
    CtrlList* list = ctrls_of(hdl);
    if (!list)
        return 0;
    for (v4l2_ctrl* c : *list) {
        if (c->flags & V4L2_CTRL_FLAG_READ_ONLY)
            continue;
        if (c->ops && c->ops->s_ctrl) {
            int ret = c->ops->s_ctrl(c);
            // Controls written before the failing one are not undone.
            if (ret)
                return ret;
        }
    }
    return 0;
}

namespace sim {

v4l2_ctrl_handler* ctrl_handler()
{
    v4l2_subdev* sd = subdev();
    return sd ? sd->ctrl_handler : nullptr;
}

// The vector is a copy but the controls still belong to the handler, so the pointers die with it.
std::vector<v4l2_ctrl*> controls()
{
    v4l2_ctrl_handler* hdl = ctrl_handler();
    CtrlList* list = hdl ? ctrls_of(hdl) : nullptr;
    return list ? *list : std::vector<v4l2_ctrl*>{};
}

int set_control(uint32_t id, int32_t value)
{
    v4l2_ctrl* ctrl = v4l2_ctrl_find(ctrl_handler(), id);
    return ctrl ? v4l2_ctrl_s_ctrl(ctrl, value) : -EINVAL;
}

}  // namespace sim
