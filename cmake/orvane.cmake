# Build conventions shared by every component.

set(ORVANE_EXCLUDE "" CACHE STRING "Skip components under these folders")

set(ORVANE_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

function(orvane_apply_defaults target)
  target_compile_options(${target} PRIVATE ${ORVANE_WARNINGS})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
endfunction()

# orvane_library(<name> SOURCES ... [PUBLIC ...] [PRIVATE ...])
# A static library of one component; tests link it directly.
function(orvane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    orvane_apply_defaults(${name})
    target_link_libraries(${name} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
      $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
    target_link_libraries(${name} INTERFACE ${A_PUBLIC})
  endif()
endfunction()

# orvane_test(<name> SOURCES ... [LIBS ...] [LABELS unit|interop|slow ...] [TIMEOUT s])
# Each test case becomes its own CTest test, labelled for selection (ctest -L unit).
function(orvane_test name)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  orvane_apply_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # Listing a sanitised test binary on a loaded machine can take several seconds.
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
               SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

# orvane_bench(<name> SOURCES ... [LIBS ...])
function(orvane_bench name)
  if(NOT ORVANE_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  orvane_apply_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
endfunction()

function(_orvane_selected rel out)
  set(${out} TRUE PARENT_SCOPE)
  if(ORVANE_COMPONENTS)
    set(${out} FALSE PARENT_SCOPE)
    # "=dir" selects that folder alone, "dir" the folder and everything below it.
    foreach(prefix IN LISTS ORVANE_COMPONENTS)
      string(FIND "${rel}/" "${prefix}/" pos)
      if(pos EQUAL 0 OR "=${rel}" STREQUAL "${prefix}")
        set(${out} TRUE PARENT_SCOPE)
      endif()
    endforeach()
  endif()
  # "=dir" excludes that folder alone, "dir" the folder and everything below it.
  foreach(prefix IN LISTS ORVANE_EXCLUDE)
    string(FIND "${rel}/" "${prefix}/" pos)
    if(pos EQUAL 0 OR "=${rel}" STREQUAL "${prefix}")
      set(${out} FALSE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# Adds every folder under the top-level trees that has a CMakeLists.txt of its own: a new
# component is a new folder, and no other file changes for it. A component never adds its
# sub-folders itself.
function(orvane_add_all_components)
  set(trees proto lib contract core platform app host cmd tests bench)
  set(found "")
  foreach(tree IN LISTS trees)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${tree})
      file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
           ${PROJECT_SOURCE_DIR}/${tree}/CMakeLists.txt)
      list(APPEND found ${lists})
    endif()
  endforeach()
  list(SORT found)
  foreach(lists IN LISTS found)
    get_filename_component(dir ${lists} DIRECTORY)
    if(dir MATCHES "^tests/" AND NOT ORVANE_BUILD_TESTS)
      continue()
    endif()
    if(dir MATCHES "^bench" AND NOT ORVANE_BUILD_BENCH)
      continue()
    endif()
    _orvane_selected(${dir} selected)
    if(selected)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
