include(GoogleTest)

# Adds every direct subdirectory of the current source directory that has a CMakeLists.txt, so a
# new module needs no edit to its parent.
function(tovek_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tovek_add_test(<name> SOURCES a_test.cpp ... LIBS lib ... [LABELS l ...])
# One GoogleTest binary, registered with ctest test by test. Labels: "tsan" marks a binary that is
# also built and run under ThreadSanitizer (keep such binaries small: concurrency tests only);
# "root" marks tests that need root (network namespaces, mount namespaces).
function(tovek_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TOVEK_FUZZ)
    return()
  endif()
  if(TOVEK_TSAN)
    if(NOT "tsan" IN_LIST T_LABELS)
      return()
    endif()
    set_property(GLOBAL APPEND PROPERTY TOVEK_TSAN_TESTS ${name})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE TOVEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             TOVEK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()

# tovek_add_fuzzer(<name> SOURCE f.cpp LIBS lib ... [CORPUS dir]) — only in a TOVEK_FUZZ build.
function(tovek_add_fuzzer name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(NOT TOVEK_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCE})
  # All fuzzers land in <build>/fuzz/ where the test script finds and runs them.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  set_property(GLOBAL APPEND PROPERTY TOVEK_FUZZERS ${name})
endfunction()

# tovek_add_bench(<name> SOURCES b.cpp ... LIBS lib ...)
function(tovek_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
