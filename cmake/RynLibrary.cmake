# One folder, one library (static, or shared in the sanitizer tree). A folder below src/ or platform/ holds the sources of one
# library; its tests live in the mirrored folder below tests/ and build one test program.
# Headers are included spelled from src/ (libraries) or from the repository root (platform/,
# testing/), so a reader always sees where a file lives.
#
#   ryn_library(<target> [DEPS targets...] [TEST_DEPS targets...])
#
# is called from the folder's CMakeLists.txt; sub-folders with a CMakeLists.txt are added after it.
function(ryn_library target)
  cmake_parse_arguments(L "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^src/(.*)$")
    set(test_dir ${PROJECT_SOURCE_DIR}/tests/${CMAKE_MATCH_1})
  else()
    set(test_dir ${PROJECT_SOURCE_DIR}/tests/${rel})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${target} ${RYN_LIBRARY_TYPE} ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${L_DEPS} PRIVATE ryn_warnings)
    ryn_unity_build(${target} "${RYN_LIBRARY_UNITY_BATCH}")
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${L_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${test_dir}/*.cpp)
  if(tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${L_TEST_DEPS} GTest::gmock GTest::gtest_main ryn_warnings)
    ryn_unity_build(${target}_tests "${RYN_TEST_UNITY_BATCH}")
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
  ryn_add_child_dirs()
endfunction()

# Adds every direct child folder of the current source folder that has a CMakeLists.txt.
macro(ryn_add_child_dirs)
  file(GLOB _ryn_children CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_ryn_child ${_ryn_children})
    if(IS_DIRECTORY ${_ryn_child} AND EXISTS ${_ryn_child}/CMakeLists.txt)
      add_subdirectory(${_ryn_child})
    endif()
  endforeach()
endmacro()

# A target may compile its files in batches, several to one unit (a CMake unity build): each file
# reads the same heavy headers (Asio coroutines, JSON, GoogleTest) and instantiates the same
# templates, so on a CI machine with two cores most of the compile time was spent doing that again
# per file. In the sanitizer tree, the heaviest test program took 17 % less compiler time with 8
# files a unit than with 4 (largest unit 2.0 GB against 1.8 GB); how many compile at once follows
# the machine's memory (below).
#
#   ryn_unity_build(<target> <files per unit, 0: file by file>)
function(ryn_unity_build target batch)
  if(NOT batch)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ warns when a type of a header's anonymous namespace is used by something other units
    # see; it exempts only the main file, and in a unity unit every other file is read like a
    # header, so it fires on every file-local type handed to a template.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Test programs and libraries compile in batches everywhere, the trees that build what ships
# included: the optimised programs the multi-process tests run, the package and the README's first
# command are then one build, compiled as the sanitizer tree that runs every test compiles it. At
# -O0 with the sanitizers most of a product file's compile time went into generating the same
# templates every other file of its library generates again; at -O2 the optimised tree's build took
# a third less time in batches of 4. Eight to a unit took less again: two units of four compiled as
# one took 16 to 30 % less compiler time in the sanitizer tree (host, rendezvous, app/hosting), and
# libraries are half of that tree's compile time. Test files, which each bring GoogleTest and the
# fakes as well, go 8 to a unit too.
set(RYN_TEST_UNITY_BATCH 8 CACHE STRING "Test files per compile unit of a test program (0: no unity build)")
set(RYN_LIBRARY_UNITY_BATCH 8 CACHE STRING "Source files per compile unit of a library (0: no unity build)")

# A unit of several files takes up to 2 GB to compile in the sanitizer tree, and Ninja starts one
# compile per processor and two more: on a small machine that is more memory than it has. Compiles
# share a pool sized by the machine's memory, 2.5 GB a compile (two at once with 7 GB).
if(CMAKE_GENERATOR MATCHES "Ninja")
  cmake_host_system_information(RESULT ryn_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR ryn_compile_jobs "${ryn_memory_mb} / 2560")
  if(ryn_compile_jobs LESS 1)
    set(ryn_compile_jobs 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS ryn_compile=${ryn_compile_jobs})
  set(CMAKE_JOB_POOL_COMPILE ryn_compile)
endif()
