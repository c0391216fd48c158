# Build conventions shared by every component.

set(ORVANE_EXCLUDE "" CACHE STRING "Skip components under these folders")

set(ORVANE_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Components name g++-only warnings (e.g. -Wno-error=tsan); clang ignores them.
  list(APPEND ORVANE_WARNINGS -Wno-unknown-warning-option)
else()
  # In a unity file every source but the first reads to g++ as a header, whose types in an
  # unnamed namespace it then warns about; each source is still its own unit of meaning.
  list(APPEND ORVANE_WARNINGS -Wno-subobject-linkage)
endif()

# Thin archives: a static library holds only references to its objects, so the build tree does
# not keep every object twice.
option(ORVANE_THIN_ARCHIVES "Static libraries as thin archives" ON)
if(ORVANE_THIN_ARCHIVES)
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()

# lld takes a symbol from any archive on the command line, whatever its place, unless a shared
# library seen before defines it. A precompiled library's reference to one of the standard
# library's explicit instantiations would then pull in whichever of our unity objects carries an
# inline copy of it, and with it a second registration of its protocol descriptors beside the
# core library's. Naming the standard library first makes its definitions known before any
# archive is read.
if(CMAKE_EXE_LINKER_FLAGS MATCHES "-fuse-ld=lld")
  add_link_options(
    "$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<LINK_LANGUAGE:CXX>>:-lstdc++>")
endif()

# Line tables in the test programs, their support code and the fuzz harnesses. The sanitised
# trees turn them off: about a fifth of compiling a test, and a failing assertion names its file
# and line by itself. The product's own code keeps them, so a sanitiser's report still gives the
# line where it points into the product; a test's frames show their function names.
option(ORVANE_TEST_LINE_TABLES "Line tables in test and fuzz code" ON)

function(orvane_apply_defaults target)
  target_compile_options(${target} PRIVATE ${ORVANE_WARNINGS})
  if(NOT ORVANE_TEST_LINE_TABLES)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(rel MATCHES "^(tests|fuzz)(/|$)")
      target_compile_options(${target} PRIVATE -g0)
    endif()
  endif()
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

# orvane_test(<name> SOURCES ... [LIBS ...] [LABELS unit|interop|slow ...] [TIMEOUT s]
#             [NO_THREAD_CHECK])
# Each test case becomes its own CTest test, labelled for selection (ctest -L unit).
# NO_THREAD_CHECK: the thread checker's phase neither builds nor runs the program: every case
# serves gRPC in-process, whose uninstrumented runtime the checker cannot follow, or the program
# replaces the global allocator, which clang's checker runtime links as its own.
function(orvane_test name)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "NO_THREAD_CHECK" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # One main for every test program: a skip is told by its exit status (77), never by a skip
  # line in the output, which GoogleTest also prints for the cases of a suite whose set-up failed.
  if(NOT TARGET orvane_test_main)
    add_library(orvane_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
    orvane_apply_defaults(orvane_test_main)
    target_link_libraries(orvane_test_main PUBLIC GTest::gmock GTest::gtest)
  endif()
  add_executable(${name} ${A_SOURCES})
  orvane_apply_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} orvane_test_main)
  # Remembered per label so that a build can be limited to one label's programs
  # (orvane_tests_e2e: the release phase of scripts/test builds only the end-to-end runs).
  foreach(label IN LISTS A_LABELS)
    set_property(GLOBAL APPEND PROPERTY ORVANE_TESTS_LABELLED_${label} ${name})
  endforeach()
  # The sanitised phases build only what they run: no end-to-end program (and so not the kit's
  # processes), and under the thread checker nothing labelled slow.
  if(NOT "e2e" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY ORVANE_TESTS_SANITISED ${name})
    if(NOT "slow" IN_LIST A_LABELS AND NOT A_NO_THREAD_CHECK)
      set_property(GLOBAL APPEND PROPERTY ORVANE_TESTS_QUICK ${name})
    endif()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # Listing a sanitised test binary on a loaded machine can take several seconds.
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
               SKIP_RETURN_CODE 77)
  # The discovered cases' properties are written out as one flat list, where a second label
  # reads as a property name and only the first is applied; a script read after the discovery's
  # sets the whole list on the cases it found.
  list(LENGTH A_LABELS label_count)
  if(label_count GREATER 1)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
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
  set(trees proto lib contract core platform app host cmd tests bench fuzz)
  set(found "")
  foreach(tree IN LISTS trees)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${tree})
      file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
           ${PROJECT_SOURCE_DIR}/${tree}/CMakeLists.txt)
      list(APPEND found ${lists})
    endif()
  endforeach()
  list(SORT found)
  # The fuzz harnesses come last, so they can tell which of their libraries this build has.
  list(FILTER found EXCLUDE REGEX "^fuzz/")
  if(EXISTS ${PROJECT_SOURCE_DIR}/fuzz/CMakeLists.txt)
    list(APPEND found fuzz/CMakeLists.txt)
  endif()
  foreach(lists IN LISTS found)
    get_filename_component(dir ${lists} DIRECTORY)
    if(dir MATCHES "^tests/" AND NOT ORVANE_BUILD_TESTS)
      continue()
    endif()
    if(dir MATCHES "^fuzz" AND NOT ORVANE_BUILD_FUZZ)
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

# orvane_fuzz(<name> SOURCES ... [LIBS ...])
# A fuzz harness (fuzz/<name>.cpp) with its seed corpus in fuzz/corpus/<name>. Under the fuzz
# preset (ORVANE_FUZZ_ENGINE=libfuzzer) it is a libFuzzer program; elsewhere it links a replay
# driver. Either way a CTest case runs every input of the corpus once, so an input that once
# found a fault stays in the suite.
set(ORVANE_FUZZ_ENGINE "replay" CACHE STRING "Fuzz harness driver: replay or libfuzzer")
function(orvane_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  # A build limited to some components has the harnesses whose libraries it builds.
  foreach(lib IN LISTS A_LIBS)
    if(lib MATCHES "^orvane_" AND NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  set(target fuzz_${name})
  add_executable(${target} ${A_SOURCES})
  orvane_apply_defaults(${target})
  target_link_libraries(${target} PRIVATE ${A_LIBS})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(ORVANE_FUZZ_ENGINE STREQUAL "libfuzzer")
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz.${name} COMMAND ${target} -runs=0 ${corpus})
  else()
    target_link_libraries(${target} PRIVATE orvane_fuzz_replay)
    add_test(NAME fuzz.${name} COMMAND ${target} ${corpus})
  endif()
  set_tests_properties(fuzz.${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 300)
  add_dependencies(orvane_fuzzers ${target})
endfunction()

# One target per label that builds that label's test programs and what they run; and two for
# the sanitised phases of the test script: orvane_tests_sanitised (every test but the end-to-end
# runs, with the fuzz replays and the programs that plain CTest cases run) and
# orvane_tests_quick (the same without the slow ones and those marked NO_THREAD_CHECK).
function(orvane_add_label_targets)
  foreach(label unit interop slow e2e)
    get_property(tests GLOBAL PROPERTY ORVANE_TESTS_LABELLED_${label})
    if(tests)
      add_custom_target(orvane_tests_${label})
      add_dependencies(orvane_tests_${label} ${tests})
    endif()
  endforeach()
  set(plain_case_programs "")
  foreach(program orvane orvane_client_core orvane_fuzzers)
    if(TARGET ${program})
      list(APPEND plain_case_programs ${program})
    endif()
  endforeach()
  foreach(set SANITISED QUICK)
    get_property(tests GLOBAL PROPERTY ORVANE_TESTS_${set})
    string(TOLOWER ${set} lower)
    add_custom_target(orvane_tests_${lower})
    if(tests OR plain_case_programs)
      add_dependencies(orvane_tests_${lower} ${tests} ${plain_case_programs})
    endif()
  endforeach()
endfunction()

# Unity files of our own in place of CMake's: CMake's name each source by its absolute path, so
# their text differs from one clone to another and the compiler cache, which keys a file on its
# text, could reuse them only after running the preprocessor over them. Ours name a source by its
# path in the tree (found through the tree's include folder) or, for a generated source, relative
# to the unity file, and are the same text in every clone; the batches are CMake's: sources in
# their listed order, by language, up to UNITY_BUILD_BATCH_SIZE each, without those kept apart
# (SKIP_UNITY_BUILD_INCLUSION or a compile property of their own).
function(_orvane_unity_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(unity ${target} UNITY_BUILD)
  get_target_property(sources ${target} SOURCES)
  # Another target's objects are linked as they are; any other expression is left to CMake.
  set(plain_sources ${sources})
  list(FILTER plain_sources EXCLUDE REGEX "^\\$<TARGET_OBJECTS:[^>]*>$")
  if(NOT unity OR NOT plain_sources OR plain_sources MATCHES "\\$<")
    return()
  endif()
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  get_target_property(batch_size ${target} UNITY_BUILD_BATCH_SIZE)
  if(NOT batch_size)
    set(batch_size 0)
  endif()
  set(unity_dir ${binary_dir}/${target}_unity)
  set(taken "")
  foreach(lang CXX C)
    if(lang STREQUAL "CXX")
      set(pattern "\\.(cpp|cc|cxx|c\\+\\+)$")
      set(suffix cxx)
    else()
      set(pattern "\\.c$")
      set(suffix c)
    endif()
    set(batch "")
    set(count 0)
    set(index 0)
    set(seen "")
    foreach(source IN LISTS plain_sources)
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
      if(NOT path MATCHES "${pattern}" OR path IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${path})
      # A source two targets of one folder share is already marked as included by the first.
      get_property(included GLOBAL PROPERTY ORVANE_UNITY_INCLUDED)
      set(properties SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS
                     COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      if("${source_dir}|${path}" IN_LIST included)
        list(REMOVE_ITEM properties HEADER_FILE_ONLY)
      endif()
      set(apart FALSE)
      foreach(property IN LISTS properties)
        get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
        if(value)
          set(apart TRUE)
        endif()
      endforeach()
      get_source_file_property(language ${path} TARGET_DIRECTORY ${target} LANGUAGE)
      if(apart OR (language AND NOT language STREQUAL lang))
        continue()
      endif()
      string(FIND "${path}" "${PROJECT_BINARY_DIR}/" in_build)
      string(FIND "${path}" "${PROJECT_SOURCE_DIR}/" in_tree)
      if(in_build EQUAL 0)
        file(RELATIVE_PATH name ${unity_dir} ${path})
      elseif(in_tree EQUAL 0)
        file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${path})
      else()
        set(name ${path})
      endif()
      string(APPEND batch "#include \"${name}\"\n")
      list(APPEND taken ${path})
      math(EXPR count "${count} + 1")
      if(count EQUAL batch_size)
        file(CONFIGURE OUTPUT ${unity_dir}/unity_${index}.${suffix} CONTENT "${batch}")
        target_sources(${target} PRIVATE ${unity_dir}/unity_${index}.${suffix})
        math(EXPR index "${index} + 1")
        set(batch "")
        set(count 0)
      endif()
    endforeach()
    if(count GREATER 0)
      file(CONFIGURE OUTPUT ${unity_dir}/unity_${index}.${suffix} CONTENT "${batch}")
      target_sources(${target} PRIVATE ${unity_dir}/unity_${index}.${suffix})
    endif()
  endforeach()
  if(taken)
    # The tree's folder, through which the unity files find their sources, is every target's.
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    set_source_files_properties(${taken} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    foreach(path IN LISTS taken)
      set_property(GLOBAL APPEND PROPERTY ORVANE_UNITY_INCLUDED "${source_dir}|${path}")
    endforeach()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
endfunction()

function(_orvane_unity_directory dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    _orvane_unity_target(${target})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _orvane_unity_directory(${subdir})
  endforeach()
endfunction()

function(orvane_unity_files)
  if(CMAKE_UNITY_BUILD)
    _orvane_unity_directory(${PROJECT_SOURCE_DIR})
  endif()
endfunction()
