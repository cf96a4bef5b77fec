// SPDX-License-Identifier: MIT
// Tests: how the controller creates the program thread. The creator runs
// the body on a new thread, or throws std::system_error as std::thread does
// when the system cannot create one. nullptr restores std::thread.
#pragma once

#include <thread>

using program_thread_creator = std::thread (*)(void (*body)());
void set_program_thread_creator(program_thread_creator create);
