# SPDX-License-Identifier: MIT
# The platform the service is built for: VISIOND_PLATFORM=sim (the simulated
# board, default) or board (the camera itself, against the vendor libraries
# of the integrator's SDK sysroot). Defines visiond_platform, the one target
# the service links for its platform.
set(VISIOND_PLATFORM sim CACHE STRING "Platform to build for: sim (simulated board) or board")
set_property(CACHE VISIOND_PLATFORM PROPERTY STRINGS sim board)
set(VISIOND_PLATFORM_SYSROOT "" CACHE PATH "board: the SDK sysroot that holds the platform libraries")
# The vendor libraries the service calls through platform/include, by the
# name the linker looks for (lib<name>.so).
set(VISIOND_PLATFORM_LIBRARIES rockit rkaiq rga rknnmrt CACHE STRING
    "board: the platform libraries: media platform, ISP engine, 2-D accelerator, NPU runtime")

add_library(visiond_platform INTERFACE)
if(VISIOND_PLATFORM STREQUAL "sim")
  target_link_libraries(visiond_platform INTERFACE platform_sim)
elseif(VISIOND_PLATFORM STREQUAL "board")
  set(_missing)
  foreach(_lib ${VISIOND_PLATFORM_LIBRARIES})
    set(_var VISIOND_PLATFORM_LIB_${_lib})
    if(NOT VISIOND_PLATFORM_SYSROOT STREQUAL "")
      find_library(${_var} NAMES ${_lib}
                   PATHS ${VISIOND_PLATFORM_SYSROOT}/usr/lib ${VISIOND_PLATFORM_SYSROOT}/lib
                         ${VISIOND_PLATFORM_SYSROOT}/oem/usr/lib ${VISIOND_PLATFORM_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}
                   NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    endif()
    if(NOT ${_var})
      list(APPEND _missing lib${_lib}.so)
      # Not cached as NOTFOUND, so a later configure with the sysroot looks again.
      unset(${_var} CACHE)
    else()
      target_link_libraries(visiond_platform INTERFACE ${${_var}})
      # The vendor libraries' own dependencies are found beside them.
      get_filename_component(_dir ${${_var}} DIRECTORY)
      target_link_options(visiond_platform INTERFACE "LINKER:-rpath-link,${_dir}")
    endif()
  endforeach()
  if(_missing)
    list(JOIN _missing ", " _missing_text)
    if(VISIOND_PLATFORM_SYSROOT STREQUAL "")
      set(_where "no sysroot given")
    else()
      set(_where "not in ${VISIOND_PLATFORM_SYSROOT} (usr/lib, lib, oem/usr/lib)")
    endif()
    message(FATAL_ERROR
      "VISIOND_PLATFORM=board: platform libraries missing (${_where}): ${_missing_text}. "
      "Give the board SDK's sysroot with -DVISIOND_PLATFORM_SYSROOT=<dir> (see README, for board integrators).")
  endif()
  target_include_directories(visiond_platform INTERFACE ${CMAKE_SOURCE_DIR}/platform/include)
  target_compile_definitions(visiond_platform INTERFACE VISIOND_BOARD_BUILD)
else()
  message(FATAL_ERROR "VISIOND_PLATFORM must be 'sim' or 'board', not '${VISIOND_PLATFORM}'")
endif()
