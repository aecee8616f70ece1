# Build helpers shared by every deliverable.
#
#   zt_shared_library(<name> SOURCES ... EXPORTS <list>... [LINK ...])
#       A shared object <name>.so (no "lib" added: name it as the file is named) that
#       exports exactly the symbols listed one per line in the <list> files (several
#       files are joined, so each family of a large library can keep its own), binds its own
#       references to its own definitions and resolves everything at load time.
#       The sources compile once, into the object library <name>_objects (PIC, hidden
#       visibility); the .so and the archive <name>_internal (for white-box tests, built
#       only when a test links it) are both made from those objects. Include directories,
#       definitions and options set on <name> after the call reach the objects too.
#       A library declared in lib/<folder>/ is a deliverable (listed in
#       <build>/deliverables.txt) unless its ZT_DELIVERABLE property is set to OFF.
#   zt_executable(<name> SOURCES ... [DYNAMIC_EXPORTS <list>] [LINK ...])
#       A program; with DYNAMIC_EXPORTS it exports exactly those symbols to the
#       libraries it loads. One declared in bin/<folder>/ is a deliverable.
#   zt_utility_host_executable(<name> SOURCES ... EXPORTS <list> [LINK ...])
#       A program that carries the whole static utility library (libzeltrop) and exports
#       exactly the symbols in <list> to the libraries it loads: the storage tools and
#       the test drivers that stand in for them.
#   zt_test(<name> SOURCES ... [LINK ...] [LABELS ...] [CASE_LABELS <label> <regex>...] [ENV ...])
#       A GoogleTest executable whose cases CTest runs one by one. LABELS go on every
#       case; CASE_LABELS (pairs) put <label> on the cases whose name ("Suite.Case")
#       matches <regex>. A program with a case labelled "threads" joins the aggregate
#       target zt_threads_tests, which is what the tsan preset builds.
#   zt_exports_test(<target>)
#       A CTest case that pins the dynamic symbol table of <target> to its list and, for
#       a shared library, fails when one of its own objects defines a ZT_API symbol
#       (default visibility, C name) the list does not name.
#   zt_fuzzer(<name> SOURCES ... [LINK ...] [CORPUS <dir>] [ENV ...])
#       A libFuzzer target (fuzz preset only) and a short CTest run over its corpus, with
#       the environment ENV.

set(ZT_SANITIZE "" CACHE STRING "Sanitizers to build with (e.g. address,undefined or thread)")
if(ZT_SANITIZE)
  add_compile_options(-fsanitize=${ZT_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZT_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND ZT_SANITIZE MATCHES "address" AND NOT ZT_FUZZ)
    # The shared AddressSanitizer runtime, as gcc links it: a program then exports only
    # what its list names (the static runtime would add every interceptor), and the
    # modules a test loads share the program's runtime.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
                    OUTPUT_VARIABLE zt_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(zt_asan_runtime_dir ${zt_asan_runtime} DIRECTORY)
    add_link_options(-shared-libsan -Wl,-rpath,${zt_asan_runtime_dir})
  endif()
endif()
# Each target compiles its files in batches (a unity build): the headers they share are
# parsed once per batch, which halves what the libraries cost clang and takes a fifth
# off gcc's optimised build. The deliverables ship as the tests see them. Names at file
# scope must therefore differ between the files of one target. gcc takes a file in a
# batch for a header and flags a type there whose member has a file-local type
# (-Wsubobject-linkage): such a file compiles on its own (SKIP_UNITY_BUILD_INCLUSION).
option(ZT_UNITY "Compile each target's files in batches" ON)
if(ZT_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
endif()
# A faster linker where the preset names one (lld: the sanitizer builds link about a
# hundred large test programs).
set(ZT_LINKER "" CACHE STRING "Linker for -fuse-ld= (empty: the compiler's default)")
if(ZT_LINKER)
  add_link_options(-fuse-ld=${ZT_LINKER})
endif()
if(ZT_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(zt_fuzzers)
else()
  add_custom_target(zt_threads_tests)
endif()
# Without tests, every test program at once, built on request: the compiler of a preset
# without tests is held to the same warnings on them.
if(NOT ZT_TESTS AND NOT ZT_FUZZ)
  add_custom_target(zt_test_programs)
endif()

set(ZT_TEST_TMPDIR ${CMAKE_BINARY_DIR}/test-tmp)
file(MAKE_DIRECTORY ${ZT_TEST_TMPDIR})

# Every test program starts with the same few heavy headers (GoogleTest and GoogleMock
# are about half of what a test file costs to compile): they are parsed once, into one
# precompiled header that all test programs share. Test programs therefore compile with
# the flags this target has; a program that needs flags of its own sets them per file.
option(ZT_TEST_PCH "Share one precompiled header among the test programs" ON)
if(ZT_TESTS AND ZT_TEST_PCH AND NOT ZT_FUZZ)
  add_library(zt_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cc
    ${CMAKE_CURRENT_LIST_DIR}/test_pch.c)
  target_link_libraries(zt_test_pch PRIVATE GTest::gmock GTest::gtest)
  # Compiled as the programs are (position-independent executable code), or the
  # compiler refuses the header.
  set_target_properties(zt_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(zt_test_pch PRIVATE -fPIE)
  target_compile_definitions(zt_test_pch PRIVATE ZT_TEST_TMPDIR="${ZT_TEST_TMPDIR}")
  target_include_directories(zt_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_precompile_headers(zt_test_pch PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>
    $<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h$<ANGLE-R>>
    $<$<COMPILE_LANGUAGE:CXX>:<string$<ANGLE-R>>
    $<$<COMPILE_LANGUAGE:CXX>:<vector$<ANGLE-R>>
    $<$<COMPILE_LANGUAGE:CXX>:<memory$<ANGLE-R>>
    # The standard headers many tests include, and the test host's own (a third of the
    # test programs load a module through it).
    $<$<COMPILE_LANGUAGE:CXX>:<atomic$<ANGLE-R>>
    $<$<COMPILE_LANGUAGE:CXX>:<chrono$<ANGLE-R>>
    $<$<COMPILE_LANGUAGE:CXX>:<fstream$<ANGLE-R>>
    $<$<COMPILE_LANGUAGE:CXX>:<functional$<ANGLE-R>>
    $<$<COMPILE_LANGUAGE:CXX>:<map$<ANGLE-R>>
    $<$<COMPILE_LANGUAGE:CXX>:<mutex$<ANGLE-R>>
    $<$<COMPILE_LANGUAGE:CXX>:<random$<ANGLE-R>>
    $<$<COMPILE_LANGUAGE:CXX>:<set$<ANGLE-R>>
    $<$<COMPILE_LANGUAGE:CXX>:<sstream$<ANGLE-R>>
    $<$<COMPILE_LANGUAGE:CXX>:<thread$<ANGLE-R>>
    $<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/testing/host/zt_host.h>
    # The few C files among the tests need a header of their own language to share.
    $<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>)
endif()

# Turns a one-symbol-per-line list (blank lines and '#' comments allowed) into a linker
# script; kind is "version" (shared objects) or "dynamic" (programs).
function(zt__symbol_script list kind out)
  file(STRINGS ${list} lines)
  set(body "")
  foreach(l IN LISTS lines)
    string(STRIP "${l}" l)
    if(l STREQUAL "" OR l MATCHES "^#")
      continue()
    endif()
    string(APPEND body "    ${l};\n")
  endforeach()
  if(kind STREQUAL "version")
    file(CONFIGURE OUTPUT ${out} CONTENT "{\n  global:\n${body}  local:\n    *;\n};\n")
  else()
    file(CONFIGURE OUTPUT ${out} CONTENT "{\n${body}};\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
endfunction()

function(zt_shared_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINK;EXPORTS" ${ARGN})
  if(NOT A_EXPORTS)
    message(FATAL_ERROR "zt_shared_library(${name}): EXPORTS is required")
  endif()
  set(joined "")
  foreach(f IN LISTS A_EXPORTS)
    get_filename_component(f ${f} ABSOLUTE)
    file(READ ${f} part)
    string(APPEND joined "${part}\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
  endforeach()
  set(list ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
  file(CONFIGURE OUTPUT ${list} CONTENT "${joined}")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  zt__symbol_script(${list} version ${script})
  # One compilation of the sources; the .so and the white-box archive share it. The
  # objects take the compile settings of ${name}, including those set after this call.
  add_library(${name}_objects OBJECT ${A_SOURCES})
  set_target_properties(${name}_objects PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name}_objects PRIVATE $<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name}_objects PRIVATE $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
  target_compile_options(${name}_objects PRIVATE $<TARGET_PROPERTY:${name},COMPILE_OPTIONS>)
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
  set_target_properties(${name} PROPERTIES
    PREFIX "" OUTPUT_NAME ${name}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINKER_LANGUAGE CXX
    LINK_DEPENDS ${script}
    ZT_EXPORTS ${list}
    ZT_OBJECTS ${name}_objects)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_link_options(${name} PRIVATE
    -Wl,-z,now -Wl,-z,relro -Wl,-Bsymbolic -Wl,--version-script=${script})
  if(A_LINK)
    target_link_libraries(${name} PRIVATE ${A_LINK})
  endif()
  # White-box tests link this instead of the .so: every internal function is reachable,
  # and the library's own include directories (internal headers) come with it.
  add_library(${name}_internal STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${name}_objects>)
  set_target_properties(${name}_internal PROPERTIES LINKER_LANGUAGE CXX)
  target_include_directories(${name}_internal INTERFACE
    ${CMAKE_CURRENT_SOURCE_DIR} $<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>)
  if(A_LINK)
    target_link_libraries(${name}_internal INTERFACE ${A_LINK})
  endif()
  zt__declare_deliverable(${name})
endfunction()

# Records a target as a deliverable when it is declared in lib/<folder>/ or bin/<folder>/;
# the list is written to <build>/deliverables.txt at the end of the configuration.
function(zt__declare_deliverable target)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^(lib|bin)/[^/]+$")
    set_property(TARGET ${target} PROPERTY ZT_DELIVERABLE ON)
    set_property(GLOBAL APPEND PROPERTY ZT_DELIVERABLE_TARGETS ${target})
  endif()
endfunction()

# Writes <build>/deliverables.txt: one line per deliverable, its file name and path.
function(zt_write_deliverables)
  get_property(targets GLOBAL PROPERTY ZT_DELIVERABLE_TARGETS)
  set(body "")
  foreach(t IN LISTS targets)
    get_target_property(delivered ${t} ZT_DELIVERABLE)
    if(delivered)
      string(APPEND body "$<TARGET_FILE_NAME:${t}>\t$<TARGET_FILE:${t}>\n")
    endif()
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/deliverables.txt CONTENT "${body}")
endfunction()

function(zt_executable name)
  cmake_parse_arguments(A "" "DYNAMIC_EXPORTS" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_options(${name} PRIVATE -Wl,-z,now -Wl,-z,relro)
  if(A_DYNAMIC_EXPORTS)
    get_filename_component(list ${A_DYNAMIC_EXPORTS} ABSOLUTE)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.dynlist)
    zt__symbol_script(${list} dynamic ${script})
    set_target_properties(${name} PROPERTIES LINK_DEPENDS ${script} ZT_EXPORTS ${list})
    target_link_options(${name} PRIVATE -Wl,--dynamic-list=${script})
  endif()
  if(A_LINK)
    target_link_libraries(${name} PRIVATE ${A_LINK})
  endif()
  zt__declare_deliverable(${name})
endfunction()

function(zt_utility_host_executable name)
  cmake_parse_arguments(A "" "EXPORTS" "SOURCES;LINK" ${ARGN})
  if(NOT A_EXPORTS)
    message(FATAL_ERROR "zt_utility_host_executable(${name}): EXPORTS is required")
  endif()
  # Whole archive: a member is exported even when the program itself never calls it.
  zt_executable(${name} SOURCES ${A_SOURCES} DYNAMIC_EXPORTS ${A_EXPORTS}
    LINK "$<LINK_LIBRARY:WHOLE_ARCHIVE,libzeltrop>" ${A_LINK})
endfunction()

# zt_test(<name> SOURCES ... [LINK ...] [LABELS ...] [CASE_LABELS <label> <regex> ...]
#         [ENV ...] [LONG_CASES <regex>] [BATCH <n>]): CTest runs the cases in batches of up
# to <n> (default ZT_TEST_BATCH) per process, each batch of one label set; cases matching
# LONG_CASES run alone and are started first, so a long case does not run alone at the
# end of a parallel run.
set(ZT_TEST_BATCH 16 CACHE STRING "Test cases CTest runs in one process of a test program")
option(ZT_TEST_UNITY "Compile each test program of several files as one" ON)
function(zt_test name)
  cmake_parse_arguments(A "" "LONG_CASES;BATCH" "SOURCES;LINK;LABELS;CASE_LABELS;ENV" ${ARGN})
  if(ZT_FUZZ)
    return()
  endif()
  list(LENGTH A_CASE_LABELS n)
  math(EXPR odd "${n} % 2")
  if(odd)
    message(FATAL_ERROR "zt_test(${name}): CASE_LABELS takes pairs of <label> <regex>")
  endif()
  if(NOT A_BATCH)
    set(A_BATCH ${ZT_TEST_BATCH})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/testing)
  target_link_libraries(${name} PRIVATE ${A_LINK} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ZT_TEST_TMPDIR="${ZT_TEST_TMPDIR}")
  # Without tests the program stays declared (its folder may set it up further) and
  # builds only when asked for by name.
  if(NOT ZT_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    add_dependencies(zt_test_programs ${name})
    return()
  endif()
  if(TARGET zt_test_pch)
    target_precompile_headers(${name} REUSE_FROM zt_test_pch)
  endif()
  # A program of several files compiles as one: the headers its files share beyond the
  # precompiled ones (JSON, the module fixtures) and the templates they instantiate are
  # then compiled once per program rather than once per file (about a quarter of the
  # test programs' compile time). Names at file scope must therefore differ between the
  # files of one program.
  list(LENGTH A_SOURCES source_count)
  if(ZT_TEST_UNITY AND source_count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE 0)
  endif()
  # A position-dependent program starts without relocating itself, which under the
  # sanitizers is a good part of a short batch's time.
  target_link_options(${name} PRIVATE -Wl,-z,now -no-pie)
  set(labels unit ${A_LABELS})
  set(environment "ZT_TEST_TMPDIR=${ZT_TEST_TMPDIR}" ${A_ENV})
  if("threads" IN_LIST A_LABELS OR "threads" IN_LIST A_CASE_LABELS)
    add_dependencies(zt_threads_tests ${name})
  endif()
  # Bracket arguments keep regular expressions and values as written.
  set(params ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch_params.cmake)
  set(body "set(ZT_NAME [==[${name}]==])\nset(ZT_BATCH ${A_BATCH})\n")
  string(APPEND body "set(ZT_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n")
  foreach(var labels environment A_CASE_LABELS)
    set(items "")
    foreach(item IN LISTS ${var})
      string(APPEND items " [==[${item}]==]")
    endforeach()
    string(APPEND body "set(ZT_${var}${items})\n")
  endforeach()
  string(APPEND body "set(ZT_LABELS \${ZT_labels})\nset(ZT_ENV \"\${ZT_environment}\")\n")
  string(APPEND body "set(ZT_CASE_RULES \${ZT_A_CASE_LABELS})\n")
  string(APPEND body "set(ZT_LONG [==[${A_LONG_CASES}]==])\n")
  file(CONFIGURE OUTPUT ${params} CONTENT "${body}" @ONLY)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${params})
  # Cases are listed when the program is linked: in parallel with the rest of the build,
  # rather than one program after another when CTest starts.
  set(entries ${CMAKE_CURRENT_BINARY_DIR}/${name}_entries.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -DPARAMS=${params}
            -DOUT=${entries} -P ${PROJECT_SOURCE_DIR}/cmake/TestBatches.cmake
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(CONFIGURE OUTPUT ${include_file} CONTENT [=[
if(EXISTS "@entries@")
  include("@entries@")
else()
  add_test(@name@_NOT_BUILT @name@_NOT_BUILT)
endif()
]=] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

function(zt_exports_test target)
  if(ZT_FUZZ)
    return()
  endif()
  set(objects_arg "")
  get_target_property(objects ${target} ZT_OBJECTS)
  if(objects)
    set(objects_list ${CMAKE_CURRENT_BINARY_DIR}/${target}.objects)
    file(GENERATE OUTPUT ${objects_list}
      CONTENT "$<JOIN:$<TARGET_OBJECTS:${objects}>,\n>\n")
    set(objects_arg -DOBJECTS=${objects_list})
  endif()
  # A program carries the static ThreadSanitizer runtime, whose interceptors it exports
  # (to the libraries it loads as well as the ones it links).
  set(runtime_arg "")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" AND ZT_SANITIZE MATCHES "thread")
    set(archives "")
    foreach(rt tsan tsan_cxx)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.${rt}-x86_64.a
                      OUTPUT_VARIABLE archive OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(EXISTS "${archive}")
        list(APPEND archives ${archive})
      endif()
    endforeach()
    list(JOIN archives "|" archives)
    set(runtime_arg "-DRUNTIME=${archives}")
  endif()
  add_test(NAME exports.${target}
    COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}>
            -DLIST=$<TARGET_PROPERTY:${target},ZT_EXPORTS> ${objects_arg} ${runtime_arg}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
  set_tests_properties(exports.${target} PROPERTIES LABELS "unit;exports")
endfunction()

# The fuzz run's time is one budget of processor-seconds shared by every target (each at
# least ZT_FUZZ_MIN_SECONDS), so adding a target does not lengthen CI; each run still
# replays its whole corpus first. scripts/fuzz.sh runs every target longer.
set(ZT_FUZZ_BUDGET 120 CACHE STRING "Processor-seconds the fuzz tests share")
set(ZT_FUZZ_MIN_SECONDS 2 CACHE STRING "Least seconds a fuzz test runs")
function(zt_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LINK;ENV" ${ARGN})
  if(NOT ZT_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/testing)
  target_link_libraries(${name} PRIVATE ${A_LINK})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(zt_fuzzers ${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${work})
  set(dirs ${work})
  if(A_CORPUS)
    get_filename_component(seed ${A_CORPUS} ABSOLUTE)
    list(APPEND dirs ${seed})
  endif()
  list(JOIN dirs "|" dirs)
  set_property(GLOBAL APPEND PROPERTY ZT_FUZZERS "${name}|${dirs}")
  set_property(TARGET ${name} PROPERTY ZT_FUZZ_ENV "${A_ENV}")
endfunction()

# Adds the fuzz tests once every target is known (called at the end of the top level).
function(zt_add_fuzz_tests)
  get_property(fuzzers GLOBAL PROPERTY ZT_FUZZERS)
  list(LENGTH fuzzers n)
  if(n EQUAL 0)
    return()
  endif()
  math(EXPR seconds "${ZT_FUZZ_BUDGET} / ${n}")
  if(seconds LESS ZT_FUZZ_MIN_SECONDS)
    set(seconds ${ZT_FUZZ_MIN_SECONDS})
  endif()
  # libFuzzer stops once the whole seconds since its start exceed -max_total_time, so a
  # limit of s runs s + 1 seconds: s - 1 runs s. 0 would mean no limit.
  math(EXPR limit "${seconds} - 1")
  if(limit LESS 1)
    set(limit 1)
  endif()
  foreach(f IN LISTS fuzzers)
    string(REPLACE "|" ";" f "${f}")
    list(POP_FRONT f name)
    add_test(NAME fuzz.${name}
      COMMAND $<TARGET_FILE:${name}> -max_total_time=${limit} -timeout=10 -rss_limit_mb=4096 ${f})
    get_target_property(environment ${name} ZT_FUZZ_ENV)
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz ENVIRONMENT "${environment}")
  endforeach()
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/ZeltropModule.cmake)
