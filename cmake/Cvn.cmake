# Build helpers shared by every folder.

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Werror=format-security -Werror=return-type)

if(CVN_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(CVN_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CVN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CVN_SANITIZE must be empty, asan or tsan")
endif()

if(CVN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CVN_FUZZ needs clang")
  endif()
  # Coverage instrumentation everywhere, so the fuzz targets link the same
  # libraries the tests use.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

set(CVN_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/include)

# The registry store the build registers its components into. Tests that
# create components read it: pass ${CVN_COM_TEST_ENV} to cvn_test's ENV.
set(CVN_COM_REGISTRY ${CMAKE_BINARY_DIR}/registry CACHE INTERNAL "build-tree registry of components")
set(CVN_COM_TEST_ENV "CVN_REGISTRY=${CMAKE_BINARY_DIR}/registry" CACHE INTERNAL "test environment for components")

# cvn_library(<name> SHARED|STATIC|OBJECT|INTERFACE
#             [SOURCES ...]
#             [PUBLIC_INCLUDE <dir> ...]    headers its users include
#             [INTERNAL_INCLUDE <dir> ...]  its own headers (src/): private to it,
#                                           and reached by its tests, fuzz targets
#                                           and benchmarks through <name>_internal
#             [PUBLIC_LIBS ...] [PRIVATE_LIBS ...]
#             [HIDDEN]                      only symbols marked for export leave it
#             [COMPONENT                    an in-process component (implies HIDDEN),
#                                           registered into the build-tree registry
#              [TEST_BUILD                  with tests on, built once more for them
#               [TEST_DEFINITIONS ...]      (see cvn_component_test_build)
#               [TEST_LIBS <lib>=<lib> ...]]])
# Every library of the tree is declared this way; relative folders are the
# calling folder's.
function(cvn_library name kind)
  cmake_parse_arguments(L "HIDDEN;COMPONENT;TEST_BUILD" ""
    "SOURCES;PUBLIC_INCLUDE;INTERNAL_INCLUDE;PUBLIC_LIBS;PRIVATE_LIBS;TEST_DEFINITIONS;TEST_LIBS" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "cvn_library(${name}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT kind MATCHES "^(SHARED|STATIC|OBJECT|INTERFACE)$")
    message(FATAL_ERROR "cvn_library(${name}): kind must be SHARED, STATIC, OBJECT or INTERFACE, not ${kind}")
  endif()
  if((L_TEST_BUILD OR L_TEST_DEFINITIONS OR L_TEST_LIBS) AND NOT (L_COMPONENT AND L_TEST_BUILD))
    message(FATAL_ERROR "cvn_library(${name}): TEST_DEFINITIONS and TEST_LIBS need COMPONENT TEST_BUILD")
  endif()
  set(public_include)
  foreach(dir ${L_PUBLIC_INCLUDE})
    get_filename_component(dir ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND public_include ${dir})
  endforeach()
  set(internal_include)
  foreach(dir ${L_INTERNAL_INCLUDE})
    get_filename_component(dir ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND internal_include ${dir})
  endforeach()

  if(kind STREQUAL "INTERFACE")
    add_library(${name} INTERFACE ${L_SOURCES})
    target_include_directories(${name} INTERFACE ${public_include})
    target_link_libraries(${name} INTERFACE ${L_PUBLIC_LIBS})
  else()
    add_library(${name} ${kind} ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${public_include} PRIVATE ${internal_include})
    target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  endif()

  if(internal_include)
    add_library(${name}_internal INTERFACE)
    target_include_directories(${name}_internal INTERFACE ${internal_include})
    target_link_libraries(${name}_internal INTERFACE ${name})
  endif()

  if(L_HIDDEN OR L_COMPONENT)
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
  if(L_COMPONENT)
    cvn_component_exports(${name})
  endif()
  if(L_COMPONENT AND L_TEST_BUILD AND CVN_TESTS)
    cvn_component_test_build(${name} "${L_TEST_DEFINITIONS}" "${L_TEST_LIBS}")
  elseif(L_COMPONENT)
    cvn_register_component(${name})
  endif()
endfunction()

# cvn_component_exports(<target> [TEST]): a component's dynamic symbols are
# its four server entry points (with TEST, also the seams its tests dlsym,
# <Name>Test...). A version script keeps everything else local: what hidden
# visibility leaves global (libstdc++'s type data and the statics of its
# inline functions) and the linker's own _edata, _end and __bss_start.
function(cvn_component_exports target)
  set(map ${CMAKE_BINARY_DIR}/component_exports.map)
  set(globals "DllCanUnloadNow; DllGetClassObject; DllRegisterServer; DllUnregisterServer;")
  if(ARGN STREQUAL "TEST")
    set(map ${CMAKE_BINARY_DIR}/component_test_exports.map)
    string(APPEND globals " *Test*;")
  endif()
  file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global: ${globals}\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# cvn_component_test_build(<component> <definitions> <lib>=<lib>...): the
# component built once more from the same sources for its tests, as
# <component>_testbuild, with the compile definitions that turn its test
# seams on and each <lib> it links replaced by the one after "=". The test
# build takes the component's place in the build tree (lib/lib<component>.so,
# registered in the build-tree registry, what tests load and dlsym); the
# component as `cmake --install` takes it, without a name that only tests
# call, goes to lib/installed/ and is not registered. Building <component>
# builds both, so a test that depends on it gets the build it loads.
function(cvn_component_test_build name definitions libs)
  set(test ${name}_testbuild)
  get_target_property(sources ${name} SOURCES)
  get_target_property(link ${name} LINK_LIBRARIES)
  foreach(pair ${libs})
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    list(TRANSFORM link REPLACE "^${from}$" "${to}")
  endforeach()
  add_library(${test} SHARED ${sources})
  get_target_property(include ${name} INCLUDE_DIRECTORIES)
  if(include)
    target_include_directories(${test} PRIVATE ${include})
  endif()
  target_link_libraries(${test} PRIVATE ${link})
  target_compile_definitions(${test} PRIVATE ${definitions})
  set_target_properties(${test} PROPERTIES OUTPUT_NAME ${name}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  cvn_component_exports(${test} TEST)
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/installed)
  cvn_register_component(${test})
  add_dependencies(${name} ${test})
endfunction()

# cvn_register_component(<target>): makes <target> an in-process component
# library and registers it into the build-tree registry each time it is
# built (cvn_library's COMPONENT). Such a library exports only its four
# entry points: hidden visibility keeps two components from binding to each
# other's symbols, and lets CoFreeUnusedLibraries really unload it (GCC
# marks a library with exported inline variables as never unloadable).
function(cvn_register_component target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  add_dependencies(${target} cvnregsvr)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env CVN_REGISTRY=${CVN_COM_REGISTRY}
            $<TARGET_FILE:cvnregsvr> /s $<TARGET_FILE:${target}>
    COMMENT "Registering ${target} in ${CVN_COM_REGISTRY}"
    VERBATIM)
endfunction()

# cvn_test(NAME <name> SOURCES ... [LIBS ...] [LABELS unit|peer|slow|tsan ...]
#          [TIMEOUT s] [ENV VAR=value ...] [ARGS ...])
# One test binary run as one CTest test. Call cvn_ctest to run the same
# binary again with other arguments or labels (a gtest filter for slow cases).
# Called bare: without CVN_TESTS it makes nothing. What it leaves to its
# caller (dependencies, definitions) goes under if(TARGET <name>), except in
# a folder's tests/ list, which the folder adds only with CVN_TESTS.
function(cvn_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV;ARGS" ${ARGN})
  if(NOT CVN_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} cvn_testsupport cvn_headers GTest::gtest GTest::gmock cvn_gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CVN_INCLUDE_DIR} ${PROJECT_SOURCE_DIR}/tests/support)
  cvn_test_pch(${T_NAME})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  cvn_ctest(NAME ${T_NAME} TARGET ${T_NAME} LABELS ${T_LABELS} TIMEOUT "${T_TIMEOUT}" ENV ${T_ENV} ARGS ${T_ARGS})
endfunction()

# cvn_test_pch(<target>): with CVN_TEST_PCH and GCC, <target> reuses the one
# precompiled <gtest/gtest.h>. Only GCC: it checks a precompiled header
# against each object's flags and macros and quietly parses the text header
# on a mismatch (-Winvalid-pch says so), where clang stops with an error on
# a macro that differs, and test targets do define their own.
function(cvn_test_pch target)
  if(NOT CVN_TEST_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET cvn_test_pch)
    set(src ${CMAKE_BINARY_DIR}/cvn_test_pch.cpp)
    file(WRITE ${src} "// The precompiled header's own program; it does nothing.\nint main() { return 0; }\n")
    # An executable, so its header is compiled as the test objects are:
    # GCC refuses a header built with -fPIC in a -fPIE object.
    add_executable(cvn_test_pch ${src})
    target_link_libraries(cvn_test_pch PRIVATE GTest::gtest)
    target_precompile_headers(cvn_test_pch PRIVATE <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM cvn_test_pch)
endfunction()

# The exit code of a test binary none of whose tests ran to a pass or a
# failure, all having skipped (tests/support/gtest_main.cpp; a script run
# through cvn_ctest may use it the same way).
set(CVN_TEST_SKIPPED_EXIT 77)

# cvn_ctest(NAME <ctest name> TARGET <binary> [LABELS ...] [TIMEOUT s] [ENV ...] [ARGS ...])
# An exit with CVN_TEST_SKIPPED_EXIT counts as skipped ("Not Run").
function(cvn_ctest)
  cmake_parse_arguments(T "" "NAME;TARGET;TIMEOUT" "LABELS;ENV;ARGS" ${ARGN})
  if(NOT CVN_TESTS)
    return()
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_TARGET} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    SKIP_RETURN_CODE ${CVN_TEST_SKIPPED_EXIT}
    ENVIRONMENT "CVN_SOURCE_DIR=${PROJECT_SOURCE_DIR};CVN_BINARY_DIR=${PROJECT_BINARY_DIR};CVN_PYTHON=${CVN_PYTHON};${T_ENV}")
  cvn_label_binary(${T_TARGET} ${T_LABELS})
endfunction()

# cvn_label_binary(<target> <label> ...): <target> is needed by tests of these
# labels. Each label gets a build target, tests-<label>, that builds only the
# binaries its tests run (and, through their dependencies, the components and
# peers they start), so a configuration that runs one label builds no more.
function(cvn_label_binary target)
  foreach(label ${ARGN})
    set_property(GLOBAL APPEND PROPERTY CVN_LABEL_${label}_BINARIES ${target})
    set_property(GLOBAL APPEND PROPERTY CVN_LABELS ${label})
  endforeach()
endfunction()

# Called once at the end of the top-level list: makes the tests-<label> targets.
function(cvn_make_label_targets)
  get_property(labels GLOBAL PROPERTY CVN_LABELS)
  if(labels)
    list(REMOVE_DUPLICATES labels)
  endif()
  foreach(label ${labels})
    get_property(binaries GLOBAL PROPERTY CVN_LABEL_${label}_BINARIES)
    list(REMOVE_DUPLICATES binaries)
    add_custom_target(tests-${label})
    foreach(binary ${binaries})
      # Tests run by a system program (a shell, Python) have nothing to build.
      if(TARGET ${binary})
        add_dependencies(tests-${label} ${binary})
      endif()
    endforeach()
  endforeach()
endfunction()

# cvn_fuzz(NAME <name> SOURCES ... [LIBS ...] [CORPUS <dir>])
# With CVN_FUZZ a libFuzzer binary; otherwise the same entry point linked to a
# small driver that replays the corpus, run as a unit test so every build keeps
# the target compiling and the committed inputs passing (CVN_FUZZ_REPLAY).
function(cvn_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/${F_NAME})
  endif()
  if(CVN_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  else()
    # The replay driver is compiled once and linked into every target.
    if(NOT TARGET cvn_fuzz_replay)
      add_library(cvn_fuzz_replay STATIC ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    endif()
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE cvn_fuzz_replay)
  endif()
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} Threads::Threads)
  target_include_directories(${F_NAME} PRIVATE ${CVN_INCLUDE_DIR})
  if(NOT CVN_FUZZ AND NOT CVN_FUZZ_REPLAY)
    # Declared, so its folder's settings still apply, but neither built by
    # default nor run.
    set_target_properties(${F_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY CVN_FUZZ_TARGETS "$<TARGET_FILE:${F_NAME}> ${F_CORPUS}")
  if(CVN_TESTS)
    if(CVN_FUZZ)
      add_test(NAME fuzz-replay-${F_NAME} COMMAND ${F_NAME} -runs=0 ${F_CORPUS})
    else()
      add_test(NAME fuzz-replay-${F_NAME} COMMAND ${F_NAME} ${F_CORPUS})
    endif()
    set_tests_properties(fuzz-replay-${F_NAME} PROPERTIES LABELS "unit;fuzz" TIMEOUT 120)
  endif()
  cvn_label_binary(${F_NAME} unit fuzz)
endfunction()

# cvn_bench(NAME <name> SOURCES ... [LIBS ...])
function(cvn_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT CVN_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} cvn_testsupport cvn_headers benchmark::benchmark Threads::Threads)
  target_include_directories(${B_NAME} PRIVATE ${CVN_INCLUDE_DIR} ${PROJECT_SOURCE_DIR}/tests/support)
endfunction()
