# SPDX-License-Identifier: MIT
# The layering check: for each pair of modules, a probe source in the lower
# module that includes a public header of the upper one must fail to build
# (the header is not on its include path), and so must a probe in the upper
# module or in main() that includes an internal header of the lower one; a
# probe in each module that includes a public header of every module up to it
# must build. The probes are excluded from the normal build; the test
# service_layering builds them.
set(_probe_dir ${CMAKE_CURRENT_BINARY_DIR}/layering)
set(_wrong)
set(_right)
set(_lower_includes)
foreach(_m ${VISIOND_MODULES})
  # The first public header (service/<m>/internal is not searched).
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
# wrong_probe(<name> <header> <module library>): a probe of that module that
# includes the header, which must fail to build.
macro(wrong_probe _name _header _lib)
  file(WRITE ${_probe_dir}/${_name}.cpp "#include \"${_header}\"\n")
  add_library(layering_${_name} OBJECT EXCLUDE_FROM_ALL ${_probe_dir}/${_name}.cpp)
  target_link_libraries(layering_${_name} PRIVATE ${_lib})
  list(APPEND _wrong "layering_${_name}:${_header}")
endmacro()
set(_seen)
foreach(_m ${VISIOND_MODULES})
  # Wrong way: every module below this one tries to include its header.
  foreach(_low ${_seen})
    wrong_probe(${_low}_includes_${_m} ${_header_${_m}} visiond_${_low})
  endforeach()
  list(APPEND _seen ${_m})
endforeach()
# Internal headers: no module above and not main() sees the first one of each module.
set(_above ${VISIOND_MODULES})
foreach(_m ${VISIOND_MODULES})
  list(REMOVE_AT _above 0)
  file(GLOB _headers ${CMAKE_CURRENT_SOURCE_DIR}/${_m}/internal/*.h)
  if(NOT _headers)
    continue()
  endif()
  list(SORT _headers)
  list(GET _headers 0 _h)
  get_filename_component(_h ${_h} NAME)
  foreach(_up ${_above})
    wrong_probe(${_up}_includes_${_m}_internal ${_h} visiond_${_up})
  endforeach()
  wrong_probe(main_includes_${_m}_internal ${_h} visiond_lib)
endforeach()

add_test(NAME service_layering
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} "-DRIGHT=${_right}" "-DWRONG=${_wrong}"
                 -P ${CMAKE_SOURCE_DIR}/cmake/layering_check.cmake)
set_tests_properties(service_layering PROPERTIES TIMEOUT ${VISIOND_TEST_TIMEOUT})
