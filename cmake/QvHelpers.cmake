# qv_add_tests(<prefix> LIBS <libs...> [ISOLATED <names...>] [LONG <names...>]
#              [ALONE <names...>] [SERIAL <names...>] [TSAN_FILTER <name> <gtest filter>])
# Registers every "*_test.cpp" in the calling directory's tests/ folder and its
# subfolders as the CTest test "<prefix>_<file name>", which runs that file's
# cases (and no other file's) in one process: starting a sanitized process
# costs about a second before its first case. The files of one folder are
# built into one GoogleTest executable, "<prefix>_<folder>_tests" (the folder
# name left out for tests/ itself), as a unity build of QV_TEST_UNITY_BATCH
# files per compiled unit: most of a test file's compile time is its headers,
# which a unit then reads once for several files. Each CTest test selects its
# file's cases with a --gtest_filter of the suites that file defines (read from
# its TEST, TEST_F, TYPED_TEST, TEST_P and TYPED_TEST_P lines at configure
# time); a suite must therefore be defined in one file of its folder only.
# Files of one folder share their file-scope names: give file-local helpers
# names of their own. `qv_test_target(<var> <prefix>_<file name>)` gives the
# target that builds a file, for its own libraries or definitions.
# A folder's only test file, a file with a main(), a gtest environment or a
# global operator new of its own, and the files named in ALONE (those that
# cannot share a process: the executable's name is part of what they check,
# say) keep an executable of their own, "<prefix>_<file name>".
# ISOLATED names the test files (without ".cpp") whose cases rely on
# process-wide one-shot state (a dictionary load, CONFIG_PATH, the control
# bus's port, ...): those register every case as its own CTest test
# "<prefix>_<file name>.<suite>.<case>", so each runs in a fresh process.
# LONG names the files whose tests run longest: ctest starts them first so
# that they do not hold up the end of a parallel run.
# SERIAL names the files (each run as one entry) whose cases hold a wait of
# the library's to its bound beside busy threads of their own: ctest runs
# them with no other test beside them, so other tests' load never stops
# their process past that bound.
# Every test runs with QV_TEST_NAME set to "<prefix>_<file name>". The
# ThreadSanitizer build (QV_SANITIZE_THREAD) registers the tests named in
# QV_TSAN_TESTS, or every one when that is not set, and builds only the files
# those need. The test command sets it to the tests whose processes started a
# thread in the AddressSanitizer run: the other builds link
# testing/thread_probe.cpp into every test executable, which notes
# $QV_TEST_NAME in $QV_THREAD_PROBE_DIR. TSAN_FILTER gives a test file's gtest
# filter for that build only (cases that race on purpose): its negative
# patterns are added to the file's own filter; positive ones, if any, replace
# the file's suites and must each start with one of them.
set(QV_TEST_UNITY_BATCH 8 CACHE STRING "Test files per compiled unit of a test folder's executable")

# Unity builds: most of a source's compile time is its headers and the
# templates they instantiate, which a unit of several sources reads and
# compiles once. Off, every source is its own unit again (to find which
# source a clash of file-local names comes from, say).
option(QV_UNITY_BUILD "Compile several sources as one unit (test folders, larger libraries)" ON)
set(QV_UNITY_BATCH 32 CACHE STRING "Sources per compiled unit of a library")

# qv_unity_build(<targets...>): compiles each target's sources as units of
# QV_UNITY_BATCH sources, in their listed order (which decides nothing at
# load: the framework's load-time objects are ordered by
# vorn/include/vorn/log/internal/vorn_LoadOrder.h). A source that cannot share a
# unit gets the source property SKIP_UNITY_BUILD_INCLUSION.
function(qv_unity_build)
  if(QV_UNITY_BUILD)
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
    qv_unity_quiet(${ARGN})
  endif()
endfunction()

# qv_unity_group(<target> <group> <sources...>): compiles the given sources of
# <target> as one unit named <group>, for a library whose one unit would be
# the longest step of the build and whose listed order gives units of very
# unequal cost. Once a target has groups, a source in none of them compiles
# alone.
function(qv_unity_group target group)
  if(QV_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    set_source_files_properties(${ARGN} PROPERTIES UNITY_GROUP ${group})
    qv_unity_quiet(${target})
  endif()
endfunction()

# gcc takes a unit's included sources for headers and warns on every class
# that derives from, or holds, a type of a source's anonymous namespace.
function(qv_unity_quiet)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endforeach()
endfunction()

function(qv_add_tests prefix)
  cmake_parse_arguments(ARG "" "" "LIBS;ISOLATED;LONG;ALONE;SERIAL;TSAN_FILTER" ${ARGN})
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  set(folders)
  foreach(src IN LISTS test_sources)
    set_property(GLOBAL APPEND PROPERTY QV_TEST_SOURCES ${src})
    get_filename_component(dir ${src} DIRECTORY)
    list(APPEND folders ${dir})
    get_filename_component(name ${src} NAME_WE)
    string(MAKE_C_IDENTIFIER "${dir}" key)
    list(APPEND files_${key} ${src})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(dir IN LISTS folders)
    string(MAKE_C_IDENTIFIER "${dir}" key)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR}/tests ${dir})
    string(MAKE_C_IDENTIFIER "${rel}" rel)
    if(rel STREQUAL "")
      set(folder_target ${prefix}_tests)
    else()
      set(folder_target ${prefix}_${rel}_tests)
    endif()
    list(LENGTH files_${key} count)
    # The executables first, then the tests that run them.
    set(selected)
    set(shared)
    foreach(src IN LISTS files_${key})
      get_filename_component(name ${src} NAME_WE)
      set(entry ${prefix}_${name})
      if(QV_SANITIZE_THREAD AND DEFINED QV_TSAN_TESTS AND NOT entry IN_LIST QV_TSAN_TESTS)
        continue()
      endif()
      list(APPEND selected ${src})
      # Process-wide replacements keep a file apart: its own main(), a gtest
      # environment, a replaced global operator new (an attribute may stand
      # before it).
      file(STRINGS ${src} own_main REGEX
        "^[ \t]*int[ \t]+main[ \t]*\\(|AddGlobalTestEnvironment|^(\\[\\[[a-z:_ ]*\\]\\][ \t]*)?void[ \t]*\\*[ \t]*operator[ \t]+new")
      if(count EQUAL 1 OR own_main OR name IN_LIST ARG_ALONE)
        _qv_test_executable(${entry} "${ARG_LIBS}" ${src})
        set_property(GLOBAL PROPERTY QV_TEST_TARGET_${entry} ${entry})
      else()
        list(APPEND shared ${src})
        set_property(GLOBAL PROPERTY QV_TEST_TARGET_${entry} ${folder_target})
      endif()
    endforeach()
    if(shared)
      _qv_test_executable(${folder_target} "${ARG_LIBS}" ${shared})
      if(QV_UNITY_BUILD)
        set_target_properties(${folder_target} PROPERTIES
          UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_TEST_UNITY_BATCH})
        qv_unity_quiet(${folder_target})
      endif()
    endif()
    foreach(src IN LISTS selected)
      get_filename_component(name ${src} NAME_WE)
      set(entry ${prefix}_${name})
      get_property(target GLOBAL PROPERTY QV_TEST_TARGET_${entry})
      set(filter)
      if(target STREQUAL folder_target)
        _qv_test_filter(${src} filter suites)
        # A file's new cases need a new filter: its edits configure again.
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
        foreach(suite IN LISTS suites)
          if(DEFINED suite_file_${key}_${suite})
            message(FATAL_ERROR "Test suite ${suite} is defined in ${suite_file_${key}_${suite}} and in ${src}: "
              "the filter of one would run the other's cases")
          endif()
          set(suite_file_${key}_${suite} ${src})
        endforeach()
      endif()
      list(FIND ARG_TSAN_FILTER ${name} at)
      if(QV_SANITIZE_THREAD AND at GREATER_EQUAL 0)
        math(EXPR at "${at} + 1")
        list(GET ARG_TSAN_FILTER ${at} tsan_filter)
        _qv_combine_filters(${src} "${filter}" "${tsan_filter}" filter)
      endif()
      if(name IN_LIST ARG_ISOLATED)
        # Listing a sanitizer build's cases can take seconds on a loaded machine.
        # The heaviest single cases (hundreds of forks, hundreds of thousands
        # of hand-overs between two threads) take a minute or two under the
        # sanitizers on a loaded machine: five minutes guards against a hang.
        gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
          TEST_PREFIX ${entry}. TEST_FILTER ${filter}
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
          PROPERTIES TIMEOUT 300 ENVIRONMENT QV_TEST_NAME=${entry})
      else()
        set(args)
        if(NOT "${filter}" STREQUAL "")
          set(args --gtest_filter=${filter})
        endif()
        add_test(NAME ${entry} COMMAND ${target} ${args}
          WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        # The slowest files take one to two minutes under the sanitizers on a
        # loaded machine: ten minutes leaves room for a slow two-core one. A
        # filter that selects no case fails the test instead of passing it.
        set_tests_properties(${entry} PROPERTIES TIMEOUT 600 ENVIRONMENT QV_TEST_NAME=${entry}
          FAIL_REGULAR_EXPRESSION "Running 0 tests from")
        if(name IN_LIST ARG_LONG)
          set_tests_properties(${entry} PROPERTIES COST 1000)
        endif()
        if(name IN_LIST ARG_SERIAL)
          set_tests_properties(${entry} PROPERTIES RUN_SERIAL TRUE)
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# The target that builds test file <entry> ("<prefix>_<file name>"), or
# nothing where this build leaves the file out.
function(qv_test_target var entry)
  get_property(target GLOBAL PROPERTY QV_TEST_TARGET_${entry})
  set(${var} ${target} PARENT_SCOPE)
endfunction()

function(_qv_test_executable target libs)
  add_executable(${target} ${ARGN})
  if(NOT QV_SANITIZE_THREAD)
    if(NOT TARGET qv_thread_probe)
      add_library(qv_thread_probe OBJECT ${PROJECT_SOURCE_DIR}/testing/thread_probe.cpp)
      target_link_libraries(qv_thread_probe INTERFACE ${CMAKE_DL_LIBS})
    endif()
    target_link_libraries(${target} PRIVATE qv_thread_probe)
  endif()
  target_link_libraries(${target} PRIVATE ${libs} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/testing/include)
  target_compile_definitions(${target} PRIVATE
    QV_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/testing/fixtures"
    QV_TESTING_DIR="${PROJECT_SOURCE_DIR}/testing"
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# The gtest filter of the cases test file <src> defines, one pattern per
# suite (typed and parameterised suites carry a type index or an
# instantiation prefix in their names); <suites_var>, if given, gets the
# suite names.
function(_qv_test_filter src var)
  set(ident "[A-Za-z_][A-Za-z0-9_]*")
  file(STRINGS ${src} lines REGEX "^[ \t]*(TEST|TEST_F|TYPED_TEST|TEST_P|TYPED_TEST_P)[ \t]*\\([ \t]*${ident}")
  set(patterns)
  set(suites)
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^[ \t]*(TEST|TEST_F|TYPED_TEST|TEST_P|TYPED_TEST_P)[ \t]*\\([ \t]*(${ident})" _ "${line}")
    set(kind ${CMAKE_MATCH_1})
    set(suite ${CMAKE_MATCH_2})
    list(APPEND suites ${suite})
    if(kind STREQUAL "TYPED_TEST")
      list(APPEND patterns "${suite}/*")
    elseif(kind STREQUAL "TEST_P")
      list(APPEND patterns "*/${suite}.*" "${suite}.*")
    elseif(kind STREQUAL "TYPED_TEST_P")
      list(APPEND patterns "*/${suite}/*")
    else()
      list(APPEND patterns "${suite}.*")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  list(REMOVE_DUPLICATES suites)
  if(NOT patterns)
    message(FATAL_ERROR "${src}: no TEST, TEST_F, TYPED_TEST, TEST_P or TYPED_TEST_P line found")
  endif()
  list(JOIN patterns ":" filter)
  set(${var} ${filter} PARENT_SCOPE)
  if(ARGC GREATER 2)
    set(${ARGV2} ${suites} PARENT_SCOPE)
  endif()
endfunction()

# <own>, the filter of the suites of test file <src>, narrowed by the gtest
# filter <extra>: its negative patterns are added; its positive ones replace
# <own>'s, and must each start with one of <src>'s suites, so that the filter
# still runs no other file's cases.
function(_qv_combine_filters src own extra var)
  set(positive ${extra})
  set(negative "")
  string(FIND "${extra}" "-" dash)
  if(dash GREATER_EQUAL 0)
    string(SUBSTRING "${extra}" 0 ${dash} positive)
    math(EXPR dash "${dash} + 1")
    string(SUBSTRING "${extra}" ${dash} -1 negative)
  endif()
  if(NOT positive STREQUAL "")
    _qv_test_filter(${src} unused suites)
    string(REPLACE ":" ";" patterns "${positive}")
    foreach(pattern IN LISTS patterns)
      set(ok FALSE)
      foreach(suite IN LISTS suites)
        if(pattern MATCHES "^(\\*/)?${suite}[./]")
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        message(FATAL_ERROR "${src}: TSAN_FILTER pattern \"${pattern}\" must start with one of the file's suites")
      endif()
    endforeach()
    set(own ${positive})
  endif()
  if(NOT negative STREQUAL "")
    set(own "${own}-${negative}")
  endif()
  set(${var} ${own} PARENT_SCOPE)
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

# qv_import_system_library(<target> HEADER <file> NAMES <library names...>)
# An imported target for a library whose header and shared object sit in the
# compiler's search paths, as Debian's packages put them: finding the two is
# enough, where a pkg-config probe costs a quarter second of every configure.
function(qv_import_system_library target)
  cmake_parse_arguments(ARG "" "HEADER" "NAMES" ${ARGN})
  string(MAKE_C_IDENTIFIER "${target}" var)
  find_path(${var}_INCLUDE_DIR ${ARG_HEADER})
  find_library(${var}_LIBRARY NAMES ${ARG_NAMES})
  if(NOT ${var}_INCLUDE_DIR OR NOT ${var}_LIBRARY)
    message(FATAL_ERROR "${target}: the header ${ARG_HEADER} or the library (${ARG_NAMES}) "
      "was not found; scripts/install-deps.sh installs it")
  endif()
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${${var}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${${var}_INCLUDE_DIR}")
endfunction()
