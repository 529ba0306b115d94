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
# per file. Batches stay small enough that four compiles at once fit in 8 GB: in the sanitizer
# tree, the three heaviest test programs took 44 % less compiler time with 4 files a unit (largest
# unit 1.7 GB) and 60 % less with 8 (2.0 GB, too close to a quarter of 8 GB).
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

# Test programs compile in batches everywhere.
set(RYN_TEST_UNITY_BATCH 4 CACHE STRING "Test files per compile unit of a test program (0: no unity build)")
# Libraries compile file by file in the trees that build what ships (0, the default); the sanitizer
# tree, which only tests run, batches them too: most of a product file's compile time at -O0 goes
# into generating the same templates every other file of its library generates again.
set(RYN_LIBRARY_UNITY_BATCH 0 CACHE STRING "Source files per compile unit of a library (0: no unity build)")
