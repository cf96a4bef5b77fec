# SPDX-License-Identifier: MIT
# The layering check: for each pair of modules, a probe source in the lower
# module that includes a header of the upper one must fail to build (the
# header is not on its include path), and a probe in each module that
# includes a header of every module up to it must build. The probes are
# excluded from the normal build; the test service_layering builds them.
set(_probe_dir ${CMAKE_CURRENT_BINARY_DIR}/layering)
set(_wrong)
set(_right)
set(_lower_includes)
foreach(_m ${VISIOND_MODULES})
  file(GLOB _headers ${CMAKE_CURRENT_SOURCE_DIR}/${_m}/*.h)
  list(SORT _headers)
  list(GET _headers 0 _h)
  get_filename_component(_h ${_h} NAME)
  set(_header_${_m} ${_h})
  string(APPEND _lower_includes "#include \"${_h}\"\n")
  # Right way: this module sees its own header and every lower module's.
  file(WRITE ${_probe_dir}/${_m}_sees_below.cpp "${_lower_includes}")
  add_library(layering_${_m}_sees_below OBJECT EXCLUDE_FROM_ALL ${_probe_dir}/${_m}_sees_below.cpp)
  target_link_libraries(layering_${_m}_sees_below PRIVATE visiond_${_m})
  list(APPEND _right layering_${_m}_sees_below)
endforeach()
set(_seen)
foreach(_m ${VISIOND_MODULES})
  # Wrong way: every module below this one tries to include its header.
  foreach(_low ${_seen})
    set(_name layering_${_low}_includes_${_m})
    file(WRITE ${_probe_dir}/${_low}_includes_${_m}.cpp "#include \"${_header_${_m}}\"\n")
    add_library(${_name} OBJECT EXCLUDE_FROM_ALL ${_probe_dir}/${_low}_includes_${_m}.cpp)
    target_link_libraries(${_name} PRIVATE visiond_${_low})
    list(APPEND _wrong "${_name}:${_header_${_m}}")
  endforeach()
  list(APPEND _seen ${_m})
endforeach()

add_test(NAME service_layering
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} "-DRIGHT=${_right}" "-DWRONG=${_wrong}"
                 -P ${CMAKE_SOURCE_DIR}/cmake/layering_check.cmake)
set_tests_properties(service_layering PROPERTIES TIMEOUT ${VISIOND_TEST_TIMEOUT})
