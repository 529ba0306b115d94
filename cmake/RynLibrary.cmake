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
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${L_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${test_dir}/*.cpp)
  if(tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${L_TEST_DEPS} GTest::gmock GTest::gtest_main ryn_warnings)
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
