# SPDX-License-Identifier: MIT
# Sanitizer builds: VISIOND_SANITIZE=address (ASan + UBSan + LSan) or thread.
if(VISIOND_SANITIZE STREQUAL "address")
  set(_san_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(VISIOND_SANITIZE STREQUAL "thread")
  set(_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VISIOND_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VISIOND_SANITIZE must be '', 'address' or 'thread'")
endif()
if(_san_flags)
  add_compile_options(${_san_flags})
  add_link_options(${_san_flags})
endif()
