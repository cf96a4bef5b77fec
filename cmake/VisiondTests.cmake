# SPDX-License-Identifier: MIT
# visiond_add_tests(<dir> [LIBS ...] [INCLUDES ...]): one test executable per
# <dir>/*_test.cpp, linked with GoogleTest, the shared test support and the
# given libraries, with the given include folders (a module's internal/ for its
# own tests), and registered with CTest under its file name.
function(visiond_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS;INCLUDES" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    add_executable(${_name} ${_src})
    if(ARG_INCLUDES)
      target_include_directories(${_name} PRIVATE ${ARG_INCLUDES})
    endif()
    target_link_libraries(${_name} PRIVATE ${ARG_LIBS} visiond_test_support GTest::gtest GTest::gtest_main
                          Threads::Threads)
    add_test(NAME ${_name} COMMAND ${_name})
    set_tests_properties(${_name} PROPERTIES TIMEOUT ${VISIOND_TEST_TIMEOUT})
  endforeach()
endfunction()
