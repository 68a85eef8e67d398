# The runner's home, watched: every test runs with HOME and the XDG base directories pointing into
# one directory of the build that starts empty, and a check after the last test lists whatever
# appeared there. A test writes only into its own temporary tree, so anything found is a test (or a
# library it started, such as WebKit's caches) that fell back on the home of whoever runs it.
#
#   watch_runner_home(TARGETS <test programs found by gtest_discover_tests> TESTS <plain tests>)
#
# Run as a script (cmake -DRUNNER_HOME=<dir> -DSTEP=prepare|check -P runner_home.cmake) it empties
# the directory before the tests and checks it after them.

if(CMAKE_SCRIPT_MODE_FILE)
  if(STEP STREQUAL "prepare")
    file(REMOVE_RECURSE ${RUNNER_HOME})
    file(MAKE_DIRECTORY ${RUNNER_HOME})
  elseif(STEP STREQUAL "check")
    file(GLOB_RECURSE written LIST_DIRECTORIES true RELATIVE ${RUNNER_HOME} ${RUNNER_HOME}/*)
    if(written)
      list(JOIN written "\n  " listed)
      message(FATAL_ERROR "tests wrote into the runner's home ${RUNNER_HOME}:\n  ${listed}")
    endif()
  else()
    message(FATAL_ERROR "unknown step '${STEP}'")
  endif()
  return()
endif()

# Global, as the tests that use it are registered in other directories.
set_property(GLOBAL PROPERTY RUNNER_HOME ${CMAKE_BINARY_DIR}/test-runner-home)
get_property(RUNNER_HOME GLOBAL PROPERTY RUNNER_HOME)
add_test(NAME runner_home_prepare
         COMMAND ${CMAKE_COMMAND} -DRUNNER_HOME=${RUNNER_HOME} -DSTEP=prepare -P ${CMAKE_CURRENT_LIST_FILE})
add_test(NAME runner_home_untouched
         COMMAND ${CMAKE_COMMAND} -DRUNNER_HOME=${RUNNER_HOME} -DSTEP=check -P ${CMAKE_CURRENT_LIST_FILE})
set_tests_properties(runner_home_prepare PROPERTIES FIXTURES_SETUP runner_home)
set_tests_properties(runner_home_untouched PROPERTIES FIXTURES_CLEANUP runner_home)

# The names of discovered tests are known only when ctest reads the directory, so their properties
# are set by a file ctest includes after the discovery's own.
function(watch_runner_home)
  cmake_parse_arguments(PARSE_ARGV 0 WATCH "" "" "TARGETS;TESTS")
  get_property(RUNNER_HOME GLOBAL PROPERTY RUNNER_HOME)
  set(RUNNER_HOME_ENVIRONMENT
    "HOME=${RUNNER_HOME}"
    "XDG_CACHE_HOME=${RUNNER_HOME}/.cache"
    "XDG_CONFIG_HOME=${RUNNER_HOME}/.config"
    "XDG_DATA_HOME=${RUNNER_HOME}/.local/share"
    "XDG_STATE_HOME=${RUNNER_HOME}/.local/state"
    "XDG_RUNTIME_DIR=${RUNNER_HOME}/runtime")
  foreach(test ${WATCH_TESTS})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${RUNNER_HOME_ENVIRONMENT})
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED runner_home)
  endforeach()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/runner_home_tests.cmake)
  list(JOIN RUNNER_HOME_ENVIRONMENT ";" environment)
  file(WRITE ${include_file} "foreach(target ${WATCH_TARGETS})\n"
                             "  foreach(test IN LISTS \${target}_TESTS)\n"
                             "    set_tests_properties(\"\${test}\" PROPERTIES\n"
                             "      ENVIRONMENT \"${environment}\" FIXTURES_REQUIRED runner_home)\n"
                             "  endforeach()\n"
                             "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
