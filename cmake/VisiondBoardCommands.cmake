# SPDX-License-Identifier: MIT
# The board build's settings and command lines, tested on this machine: the
# core module, the maintenance operations and the status LED compiled with
# the board's rules into a test of their own (nothing of them calls the
# platform; the rest of the service stays simulated). The MQTT output that
# clean and erase switch off is the test's own seam, like system().
set(_src ${CMAKE_CURRENT_SOURCE_DIR})
file(GLOB _core CONFIGURE_DEPENDS ${_src}/core/*.cpp)
list(REMOVE_ITEM _core ${_src}/core/main.cpp)
add_executable(board_commands_test ${_src}/core/tests/board/board_commands_test.cpp ${_core}
               ${_src}/web/maintenance.cpp ${_src}/web/minisign.cpp ${_src}/program/led.cpp)
target_compile_definitions(board_commands_test PRIVATE VISIOND_BOARD_BUILD)
target_include_directories(board_commands_test PRIVATE ${_src}/core ${_src}/web ${_src}/program ${_src}/mqtt
                           ${CMAKE_SOURCE_DIR}/platform/include)
target_link_libraries(board_commands_test PRIVATE GTest::gtest GTest::gtest_main Threads::Threads PkgConfig::SODIUM)
add_test(NAME board_commands_test COMMAND board_commands_test)
set_tests_properties(board_commands_test PROPERTIES TIMEOUT ${VISIOND_TEST_TIMEOUT})
