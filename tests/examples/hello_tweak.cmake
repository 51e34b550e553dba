# The example tweak as a developer builds it: the platform installed into a fresh prefix, the example
# configured and built against that prefix alone, then run on the device through its scenario, both as the
# device's package (--package) and installed over the project's own one (install), logging each time.
#   cmake -DBUILD=... -DSOURCE=examples/hello-tweak -DWORK=... -DSIM=vitreo-sim -DCXX=... -P hello_tweak.cmake
file(REMOVE_RECURSE ${WORK})
set(_prefix ${WORK}/prefix)
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

run("installing the platform" ${CMAKE_COMMAND} --install ${BUILD} --prefix ${_prefix})
foreach(private class_internals.h)
  file(GLOB_RECURSE _found ${_prefix}/include/*/${private})
  if(_found)
    message(FATAL_ERROR "a private header was installed: ${_found}")
  endif()
endforeach()
# The pkg-config file names the installed headers and library.
set(ENV{PKG_CONFIG_PATH} ${_prefix}/lib/pkgconfig)
run("pkg-config" pkg-config --cflags --libs vitreo-platform)
string(REGEX MATCH "-I([^ ]+)" _include "${out}")
if(NOT EXISTS ${CMAKE_MATCH_1}/substrate/substrate.h OR NOT out MATCHES "-lvitreo-platform")
  message(FATAL_ERROR "pkg-config gives no usable flags: ${out}")
endif()

# Configured with the prefix only: nothing of the source tree or its build is on any path.
run("configuring the example" ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G Ninja
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${_prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run("building the example" ${CMAKE_COMMAND} --build ${WORK}/build)
file(GLOB _deb ${WORK}/build/com.example.hellotweak_*.deb)
if(NOT _deb)
  message(FATAL_ERROR "the example built no package")
endif()

run("the example's scenario with --package" ${SIM} run ${SOURCE}/hello.scenario --out ${WORK}/out --package ${_deb})
if(NOT err MATCHES "HelloTweak: the lock screen is locked\nHelloTweak: the lock screen is unlocked\n")
  message(FATAL_ERROR "the example did not log on the device:\n${out}${err}")
endif()

run("the example's scenario as a test with --package" ${SIM} test ${SOURCE}/hello.scenario --out ${WORK}/tests
    --package ${_deb})
if(NOT out MATCHES "1 passed, 0 failed")
  message(FATAL_ERROR "vitreo-sim test did not pass the example's scenario:\n${out}${err}")
endif()

file(WRITE ${WORK}/installed.scenario "boot
install ${_deb}
expect packages.0.name == com.example.hellotweak
expect packages.1.name == com.ondrel.vitreo
expect locked == true
expect lockscreen.views.2.role == overlay
remove com.example.hellotweak
expect packages.length == 4
")
run("installing the example's package over the project's" ${SIM} run ${WORK}/installed.scenario --out ${WORK}/out)
if(NOT err MATCHES "HelloTweak: the lock screen is locked\n")
  message(FATAL_ERROR "the installed example did not log on the device:\n${out}${err}")
endif()
file(REMOVE_RECURSE ${WORK})
