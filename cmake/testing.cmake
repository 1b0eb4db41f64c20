# Helpers for registering tests.

# A test that needs an X display runs under xvfb-run. Each one starts xvfb-run's
# free-display search at a number of its own, three apart: tests run in parallel
# that race for one display fail to authorise.
#
#   ivlo_display_test(<name> [SCREEN <width>x<height>] [ENV <var>=<value>...]
#                     LABELS <label>... TIMEOUT <seconds> COMMAND <command>...)
set_property(GLOBAL PROPERTY IVLO_NEXT_DISPLAY 100)
function(ivlo_display_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SCREEN;TIMEOUT" "ENV;LABELS;COMMAND")
  if(NOT arg_SCREEN)
    set(arg_SCREEN 1280x800)
  endif()
  get_property(display GLOBAL PROPERTY IVLO_NEXT_DISPLAY)
  math(EXPR next "${display} + 3")
  set_property(GLOBAL PROPERTY IVLO_NEXT_DISPLAY ${next})
  set(env "")
  if(arg_ENV)
    set(env env ${arg_ENV})
  endif()
  add_test(NAME ${name} COMMAND ${env} xvfb-run -a -n ${display} -s "-screen 0 ${arg_SCREEN}x24" ${arg_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}" TIMEOUT ${arg_TIMEOUT})
endfunction()

# Tests whose pages reach loopback fakes exist only in a build whose addresses are
# those fakes. Sets <prefix>_<SETTING>_PORT for each IVLO_<SETTING>_BASE_URL named,
# and <prefix>_FAKES to whether all of them are http://127.0.0.1:<port>.
#
#   ivlo_loopback_ports(<prefix> <what the tests are> <SETTING>...)
function(ivlo_loopback_ports prefix what)
  foreach(setting IN LISTS ARGN)
    if(NOT IVLO_${setting}_BASE_URL MATCHES "^http://127\\.0\\.0\\.1:([0-9]+)$")
      message(STATUS "${what}: not registered (IVLO_${setting}_BASE_URL is not a loopback fake)")
      set(${prefix}_FAKES FALSE PARENT_SCOPE)
      return()
    endif()
    set(${prefix}_${setting}_PORT ${CMAKE_MATCH_1} PARENT_SCOPE)
  endforeach()
  set(${prefix}_FAKES TRUE PARENT_SCOPE)
endfunction()
