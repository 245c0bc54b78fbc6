# qv_add_tests(<prefix> LIBS <libs...> [THREADED <names...>])
# Builds one GoogleTest executable per "*_test.cpp" in the calling directory's
# tests/ folder and registers every test case as its own CTest test, so each
# case runs in a fresh process: process-wide one-shot state (dictionary load,
# CONFIG_PATH) cannot leak from one case into another.
# THREADED names the test files (without ".cpp") that start threads; a
# ThreadSanitizer build (QV_SANITIZE_THREAD) builds only those.
function(qv_add_tests prefix)
  cmake_parse_arguments(ARG "" "" "LIBS;THREADED" ${ARGN})
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    if(QV_SANITIZE_THREAD AND NOT name IN_LIST ARG_THREADED)
      continue()
    endif()
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/testing/include)
    target_compile_definitions(${target} PRIVATE
      QV_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/testing/fixtures"
      QV_TESTING_DIR="${PROJECT_SOURCE_DIR}/testing"
      QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # Listing a sanitizer build's cases can take seconds on a loaded machine.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX ${target}.
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES TIMEOUT 120)
  endforeach()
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
