# A module is one folder of sources that builds one static library:
#   <lib>/src/<module>/*.cpp  -> library target ryn_<lib>_<module> (e.g. ryn_core_protocol)
#   <lib>/tests/<module>/*.cpp -> test executable <target>_tests, registered with CTest
# Headers are included as "<module>/<file>.hpp" from <lib>/src.
# Modules are separate libraries so that one unfinished module never breaks another's build.
#
# ryn_module(<target> [DEPS targets...] [TEST_DEPS targets...])
# is called from <lib>/src/<module>/CMakeLists.txt.
function(ryn_module target)
  get_filename_component(module ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  get_filename_component(src_root ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  get_filename_component(lib_root ${src_root} DIRECTORY)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  _ryn_library(${target} "${srcs}" ${src_root} ${lib_root}/tests/${module} ${ARGN})
endfunction()

# A platform facility: platform/<facility>/*.cpp with its tests in platform/<facility>/tests,
# included as "platform/<facility>/<file>.hpp" so names never clash with the libraries' modules.
# ryn_platform_module(<target> [DEPS ...] [TEST_DEPS ...])
function(ryn_platform_module target)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  _ryn_library(${target} "${srcs}" ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/tests ${ARGN})
endfunction()

function(_ryn_library target srcs include_root test_dir)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${include_root})
    target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ryn_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${include_root})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${test_dir}/*.cpp)
  if(tests)
    add_executable(${target}_tests ${tests})
    target_include_directories(${target}_tests PRIVATE ${test_dir})
    target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main ryn_warnings)
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Adds every module folder below <lib>/src (those with a CMakeLists.txt).
function(ryn_add_modules)
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/src/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Adds every direct child folder of the current source folder that has a CMakeLists.txt.
function(ryn_add_child_dirs)
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
