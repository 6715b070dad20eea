# Warnings are errors for our own code (not for Qt's generated moc/rcc files,
# which are compiled with the same flags but are warning-clean anyway).
# -Wnull-dereference is left out: with optimisation GCC 12 reports every
# re-checked QPointer as a possible null dereference, so a release build
# would fail on code that is correct.
# Compilers only: a Windows program's resource script goes through windres,
# which takes none of them.
function(orvane_warnings target)
  set(warnings
    -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
    -Wimplicit-fallthrough)
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:C,CXX>:${warnings}>")
endfunction()

# orvane_library(name SOURCES ... DEPS ...): a static library of one subsystem.
function(orvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  orvane_warnings(${name})
endfunction()

# orvane_test(name SOURCES ... DEPS ...): a GoogleTest executable whose cases
# ctest runs one by one (so `ctest -j` spreads them over the cores).
# GUI tests need no display: they run on Qt's offscreen platform.
# ALSO_WITHOUT_GLIB: every case runs once more on Qt's own event dispatcher
# (QT_NO_GLIB=1), which hands out posted events before it sleeps; a wait that
# ends on a posted event must end on both. That second run is one ctest entry,
# or with WITHOUT_GLIB_SHARDS n, n entries that are GoogleTest's shards of the
# binary (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX: each case in exactly one
# shard), so that `ctest -j` spreads a long suite over the cores instead of
# waiting for it at the end.
# In the Windows build ctest runs each executable once, whole, under Wine
# (scripts/wine-tests.sh): no discovery, which would start every program at
# build time.
function(orvane_test name)
  cmake_parse_arguments(ARG "ALSO_WITHOUT_GLIB" "TIMEOUT;WITHOUT_GLIB_SHARDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orvane_test_main)
  orvane_warnings(${name})
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    return()
  endif()
  # DBUS_SYSTEM_BUS_ADDRESS: a test upgrade asks no real logind for a sleep
  # lock (the machine's bus is nobody's test fixture); the keep-awake tests
  # point it at a bus of their own.
  set(env "QT_QPA_PLATFORM=offscreen;DBUS_SYSTEM_BUS_ADDRESS=unix:path=${PROJECT_BINARY_DIR}/no-system-bus;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES
      TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "${env}")
  if(ARG_ALSO_WITHOUT_GLIB)
    if(NOT ARG_WITHOUT_GLIB_SHARDS OR ARG_WITHOUT_GLIB_SHARDS EQUAL 1)
      add_test(NAME ${name}.without_glib COMMAND ${name})
      set_tests_properties(${name}.without_glib PROPERTIES
        TIMEOUT 600
        ENVIRONMENT "${env};QT_NO_GLIB=1")
    else()
      math(EXPR last "${ARG_WITHOUT_GLIB_SHARDS} - 1")
      foreach(index RANGE ${last})
        math(EXPR shown "${index} + 1")
        set(test ${name}.without_glib.shard${shown}of${ARG_WITHOUT_GLIB_SHARDS})
        add_test(NAME ${test} COMMAND ${name})
        set_tests_properties(${test} PROPERTIES
          TIMEOUT 600
          ENVIRONMENT "${env};QT_NO_GLIB=1;GTEST_TOTAL_SHARDS=${ARG_WITHOUT_GLIB_SHARDS};GTEST_SHARD_INDEX=${index}")
      endforeach()
    endif()
  elseif(ARG_WITHOUT_GLIB_SHARDS)
    message(FATAL_ERROR "orvane_test(${name}): WITHOUT_GLIB_SHARDS without ALSO_WITHOUT_GLIB")
  endif()
endfunction()
