// Media bring-up and teardown, and access to the newest preview JPEG.
#pragma once

#include "preview.h"

int rk_init();
int rk_deinit();

// rk_deinit first calls the function given here (the program controller
// gives its stop), so that no frame loop or stage uses a channel, the region
// or the port while they are torn down. None: nothing runs above media.
using media_users_stop_fn = int (*)();
void media_set_users_stop(media_users_stop_fn stop);
