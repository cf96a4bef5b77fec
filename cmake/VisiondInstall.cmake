# SPDX-License-Identifier: MIT
# What goes on the board, relative to the board's root: the service in the
# board's program folder, the admin pages and the ISP tuning folder of the
# read-only partition, and the init script that starts the service at boot.
# `cmake --install <build> --prefix <rootfs>` lays it out; `cpack` (in the
# build folder) packs it as a .tar.gz to unpack at the board's root.
#
# The admin pages are the simulated board's (board/rootfs), so the two trees
# cannot drift; board/board-build.sh checks that they agree.
if(NOT VISIOND_PLATFORM STREQUAL "board")
  return()
endif()

set(VISIOND_IQFILES_DIR "" CACHE PATH "board: the sensor's ISP tuning files to install (the SDK's), or none")

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  # Never the build machine's own root.
  set(CMAKE_INSTALL_PREFIX ${CMAKE_BINARY_DIR}/rootfs CACHE PATH "Board root to install into" FORCE)
endif()

set(_rootfs ${CMAKE_SOURCE_DIR}/board/rootfs)
install(TARGETS visiond RUNTIME DESTINATION oem/usr/bin)
install(DIRECTORY ${_rootfs}/oem/usr/share/admin/ DESTINATION oem/usr/share/admin)
install(DIRECTORY DESTINATION oem/usr/share/iqfiles)
# The makers' minisign public keys (*.pub): with one, the board writes only
# signed boot images. Empty by default.
install(DIRECTORY ${_rootfs}/oem/usr/share/keys/ DESTINATION oem/usr/share/keys PATTERN .gitkeep EXCLUDE)
if(VISIOND_IQFILES_DIR)
  install(DIRECTORY ${VISIOND_IQFILES_DIR}/ DESTINATION oem/usr/share/iqfiles)
endif()
install(PROGRAMS ${CMAKE_SOURCE_DIR}/board/init.d/S99visiond DESTINATION etc/init.d)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME visiond-board)
set(CPACK_PACKAGE_VERSION 1.1.3)
set(CPACK_PACKAGE_FILE_NAME visiond-board-${CPACK_PACKAGE_VERSION}-${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
include(CPack)
