# qv_add_tests(<prefix> LIBS <libs...> [ISOLATED <names...>] [LONG <names...>]
#              [TSAN_FILTER <name> <gtest filter>])
# Builds one GoogleTest executable "<prefix>_<file name>" per "*_test.cpp" in
# the calling directory's tests/ folder and its subfolders, and registers it as
# one CTest test that runs all its cases in one process: starting a sanitized
# process costs about a second before its first case.
# ISOLATED names the test files (without ".cpp") whose cases rely on
# process-wide one-shot state (a dictionary load, CONFIG_PATH, the control
# bus's port, ...): those register every case as its own CTest test, so each
# runs in a fresh process.
# LONG names the executables that run longest: ctest starts them first so that
# they do not hold up the end of a parallel run.
# The ThreadSanitizer build (QV_SANITIZE_THREAD) builds the executables named
# in QV_TSAN_TESTS, or every one when that is not set. The test command sets
# it to the executables whose processes started a thread in the
# AddressSanitizer run: the other builds link testing/thread_probe.cpp into
# every test, which notes that in $QV_THREAD_PROBE_DIR. TSAN_FILTER gives a
# test file's gtest filter for that build only (cases that race on purpose).
function(qv_add_tests prefix)
  cmake_parse_arguments(ARG "" "" "LIBS;ISOLATED;LONG;TSAN_FILTER" ${ARGN})
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    set_property(GLOBAL APPEND PROPERTY QV_TEST_SOURCES ${src})
    if(QV_SANITIZE_THREAD AND DEFINED QV_TSAN_TESTS AND NOT target IN_LIST QV_TSAN_TESTS)
      continue()
    endif()
    add_executable(${target} ${src})
    if(NOT QV_SANITIZE_THREAD)
      if(NOT TARGET qv_thread_probe)
        add_library(qv_thread_probe OBJECT ${PROJECT_SOURCE_DIR}/testing/thread_probe.cpp)
        target_link_libraries(qv_thread_probe INTERFACE ${CMAKE_DL_LIBS})
      endif()
      target_link_libraries(${target} PRIVATE qv_thread_probe)
    endif()
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/testing/include)
    target_compile_definitions(${target} PRIVATE
      QV_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/testing/fixtures"
      QV_TESTING_DIR="${PROJECT_SOURCE_DIR}/testing"
      QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set(args)
    set(filter)
    list(FIND ARG_TSAN_FILTER ${name} at)
    if(QV_SANITIZE_THREAD AND at GREATER_EQUAL 0)
      math(EXPR at "${at} + 1")
      list(GET ARG_TSAN_FILTER ${at} filter)
      set(args --gtest_filter=${filter})
    endif()
    if(name IN_LIST ARG_ISOLATED)
      # Listing a sanitizer build's cases can take seconds on a loaded machine.
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        TEST_PREFIX ${target}. TEST_FILTER ${filter}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES TIMEOUT 120)
    else()
      add_test(NAME ${target} COMMAND ${target} ${args}
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      # The slowest whole executables take one to two minutes under the
      # sanitizers on a loaded machine: ten minutes leaves room for a slow
      # two-core one.
      set_tests_properties(${target} PROPERTIES TIMEOUT 600)
      if(name IN_LIST ARG_LONG)
        set_tests_properties(${target} PROPERTIES COST 1000)
      endif()
    endif()
  endforeach()
endfunction()

# Fails the configure on a "*_test.cpp" in the source tree (build folders
# left out) that no target builds: a test nobody runs.
function(qv_check_test_sources)
  # Those of qv_add_tests count even where this build leaves them out.
  get_property(built GLOBAL PROPERTY QV_TEST_SOURCES)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(src IN LISTS sources)
        if(src MATCHES "_test\\.cpp$")
          get_filename_component(src ${src} ABSOLUTE BASE_DIR ${source_dir})
          list(APPEND built ${src})
        endif()
      endforeach()
    endforeach()
  endwhile()
  file(GLOB top LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/*)
  set(unbuilt)
  foreach(entry IN LISTS top)
    if(entry MATCHES "^(build|\\.)" OR NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${entry}
       OR ${PROJECT_SOURCE_DIR}/${entry} STREQUAL ${CMAKE_BINARY_DIR})
      continue()
    endif()
    file(GLOB_RECURSE found ${PROJECT_SOURCE_DIR}/${entry}/*_test.cpp)
    foreach(src IN LISTS found)
      if(NOT src IN_LIST built)
        list(APPEND unbuilt ${src})
      endif()
    endforeach()
  endforeach()
  if(unbuilt)
    list(JOIN unbuilt "\n  " lines)
    message(FATAL_ERROR "No target builds these tests:\n  ${lines}")
  endif()
endfunction()

# qv_add_fuzzers(<prefix> LIBS <libs...>)
# Every "<dir>/fuzz/*_fuzz.cpp" defines LLVMFuzzerTestOneInput. Each is built
# twice where possible: as a CTest test that replays its seed corpus
# ("<dir>/fuzz/corpus/<name>/") through a small driver, so the corpus runs
# under the sanitizers of the test build with any compiler; and, with clang
# and QV_BUILD_FUZZERS=ON, as a libFuzzer binary for real fuzzing. The
# target `qv_fuzz_checks` builds both kinds and the cross-library test, and
# "fuzzers.txt" in the build directory lists the libFuzzer binaries.
function(qv_add_fuzzers prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(QV_SANITIZE_THREAD)
    return()  # single-threaded decoders: nothing for ThreadSanitizer to find
  endif()
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src IN LISTS fuzz_sources)
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name}_corpus)
    add_executable(${target} ${src} ${PROJECT_SOURCE_DIR}/testing/fuzz_corpus_driver.cpp)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/testing/include)
    add_test(NAME ${target}
      COMMAND ${target} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    set_property(GLOBAL APPEND PROPERTY QV_FUZZ_TARGETS ${target})
    if(QV_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      add_executable(${prefix}_${name} ${src})
      target_compile_options(${prefix}_${name} PRIVATE -fsanitize=fuzzer)
      target_link_options(${prefix}_${name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${prefix}_${name} PRIVATE ${ARG_LIBS})
      target_include_directories(${prefix}_${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/include)
      set_property(GLOBAL APPEND PROPERTY QV_FUZZ_TARGETS ${prefix}_${name})
      # One line per libFuzzer binary for scripts: its path and seed corpus.
      set_property(GLOBAL APPEND PROPERTY QV_FUZZERS
        "$<TARGET_FILE:${prefix}_${name}> ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}")
    endif()
  endforeach()
endfunction()
