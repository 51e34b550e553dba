# One layer check (see CMakeLists.txt): cmake -DCXX=compiler -DSETTINGS=file -DWORK=folder -P check_layer.cmake.
# SETTINGS sets INCLUDES (the target's include folders), OWN (a header it must reach), FORBIDDEN (public
# headers of areas it must not find) or PLATFORM (the platform's folder, of which only include/ folders may be
# seen), and PRIVATE (headers private to other areas, which it must not find).
include(${SETTINGS})
file(MAKE_DIRECTORY ${WORK})
set(flags -std=c++20 -fsyntax-only)
foreach(dir ${INCLUDES})
  list(APPEND flags -I${dir})
endforeach()

# Compiles a file holding only `#include "header"`; sets `status` and `output`.
function(compile header)
  string(MAKE_C_IDENTIFIER ${header} name)
  file(WRITE ${WORK}/${name}.cpp "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} ${flags} ${WORK}/${name}.cpp RESULT_VARIABLE result OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  set(status ${result} PARENT_SCOPE)
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(failures)
compile(${OWN})
if(NOT status EQUAL 0)
  string(APPEND failures "\"${OWN}\" should build and does not:\n${output}\n")
endif()
# `header` itself must not be found (a header found whose own includes are not found is found); `why` says
# why, for the failure's message.
function(expect_not_found header why)
  compile(${header})
  string(REGEX REPLACE "([.+])" "\\\\\\1" pattern "${header}")
  if(status EQUAL 0)
    set(failures "${failures}\"${header}\" builds, but ${why}\n" PARENT_SCOPE)
  elseif(NOT output MATCHES "error: (${pattern}: No such file|'${pattern}' file not found)")
    set(failures "${failures}\"${header}\" fails for another reason than not being found:\n${output}\n" PARENT_SCOPE)
  endif()
endfunction()
foreach(header ${FORBIDDEN})
  expect_not_found(${header} "its area is not below this one")
endforeach()
foreach(header ${PRIVATE})
  expect_not_found(${header} "it is private to its area")
endforeach()
foreach(dir ${INCLUDES})
  if(DEFINED PLATFORM AND dir MATCHES "^${PLATFORM}/" AND NOT dir MATCHES "/include$")
    string(APPEND failures "sees the platform's private folder ${dir}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH FORBIDDEN count)
list(LENGTH PRIVATE private)
message(STATUS "\"${OWN}\" builds; ${count} headers of areas not below it and ${private} private headers are not found")
