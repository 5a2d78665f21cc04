# GoogleTest suites of the build.
#
#   qv_discover_tests(<target> [gtest_discover_tests arguments...])
#       gtest_discover_tests() of <target>; a suite given the ctest label
#       "concurrent" (PROPERTIES LABELS concurrent: it starts threads or runs
#       the server) is also recorded, so that the target concurrent_tests
#       builds exactly those executables: `make unit-tsan` builds that target
#       in build-tsan/ and runs `ctest -L concurrent` under ThreadSanitizer,
#       where a TIMEOUT given in PROPERTIES counts five times.

include(GoogleTest)
add_custom_target(concurrent_tests)

function(qv_discover_tests target)
  set(args ${ARGN})
  # ThreadSanitizer runs code 5 to 15 times slower: a suite's TIMEOUT is
  # multiplied by 5 there, so that a loaded CI machine does not fail it.
  list(FIND args TIMEOUT at)
  if(QV_TSAN AND at GREATER -1)
    math(EXPR value_at "${at} + 1")
    list(GET args ${value_at} seconds)
    math(EXPR seconds "${seconds} * 5")
    list(REMOVE_AT args ${value_at})
    list(INSERT args ${value_at} ${seconds})
  endif()
  gtest_discover_tests(${target} ${args})
  if("concurrent" IN_LIST args)
    add_dependencies(concurrent_tests ${target})
  endif()
endfunction()

# Stops the configure step when a test folder calls gtest_discover_tests()
# itself: its "concurrent" label would not reach concurrent_tests, and the
# ThreadSanitizer run would skip the suite without a word.
function(qv_check_test_registration)
  foreach(dir IN LISTS ARGN)
    file(STRINGS "${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt" direct
         REGEX "^[ \t]*gtest_discover_tests[ \t]*\\(")
    if(direct)
      message(FATAL_ERROR "${dir}/CMakeLists.txt: register suites with "
        "qv_discover_tests() (cmake/QvTests.cmake), not gtest_discover_tests().")
    endif()
  endforeach()
endfunction()
