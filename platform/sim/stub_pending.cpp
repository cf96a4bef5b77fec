// Temporary: the camera channel's release until the simulated camera lands.
#include "rk_media.h"

RK_S32 RK_MPI_VI_ReleaseChnFrame(VI_PIPE, VI_CHN, const VIDEO_FRAME_INFO_S *) { return 0; }
