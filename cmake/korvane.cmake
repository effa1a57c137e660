# Shared build helpers: warnings, sanitizers, and one-line package and test declarations.

set(KVN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# Clang checks the lock rules written with base/thread_annotations.h.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND KVN_WARNINGS -Wthread-safety)
endif()
if(KORVANE_WERROR)
  list(APPEND KVN_WARNINGS -Werror)
endif()

if(KORVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KORVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KORVANE_SANITIZE must be empty, 'address' or 'thread'")
endif()

# libbacktrace ships with GCC: its library and header sit in GCC's own folder.
# Clang finds the library there but not the header; the folder is searched
# last, so that GCC's own builtin headers never stand in for clang's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
  OUTPUT_VARIABLE KVN_LIBBACKTRACE OUTPUT_STRIP_TRAILING_WHITESPACE)
add_library(kvn_libbacktrace INTERFACE)
target_link_libraries(kvn_libbacktrace INTERFACE ${KVN_LIBBACKTRACE})
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  get_filename_component(KVN_LIBBACKTRACE_DIR ${KVN_LIBBACKTRACE} DIRECTORY)
  target_compile_options(kvn_libbacktrace INTERFACE -idirafter ${KVN_LIBBACKTRACE_DIR}/include)
endif()

# kvn_library(<target> SRCS <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# Declares one package library. Include paths are rooted at the repository top,
# so headers are included as "client/graph/graph.h".
function(kvn_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SRCS)
    add_library(${name} STATIC ${ARG_SRCS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_compile_options(${name} PRIVATE ${KVN_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kvn_test(<source> DEPS <targets...> [LABEL <label>])
# One test binary per *_test.cpp file, registered with ctest under the package label.
# Every test links the shared test helpers (testing/).
function(kvn_test src)
  if(NOT KORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "DEPS" ${ARGN})
  get_filename_component(base ${src} NAME_WE)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  # Tests of the packages outside KORVANE_ONLY are not built (see the top CMakeLists.txt).
  if(DEFINED KVN_PACKAGE_SELECTED AND NOT KVN_PACKAGE_SELECTED)
    return()
  endif()
  string(REPLACE "/" "_" prefix "${rel}")
  set(target "${prefix}_${base}")
  add_executable(${target} ${src})
  target_compile_options(${target} PRIVATE ${KVN_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} kvn_testing GTest::gtest GTest::gmock
    GTest::gtest_main)
  if(NOT ARG_LABEL)
    get_filename_component(ARG_LABEL ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  add_test(NAME ${target} COMMAND ${target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${target} PROPERTIES LABELS "${ARG_LABEL};unit" TIMEOUT 300
    ENVIRONMENT "KORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};KORVANE_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
