// Placeholder until the program controller lands.
#include "program.h"

#include "globals.h"

int rk_program_start() { return -1; }
int rk_program_stop() { return 0; }
int rk_program_status() { return yolov5_thread_run; }
std::string rk_program_result() { return "-1"; }
