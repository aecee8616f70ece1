# Run after a test program is linked (cmake -P): lists its GoogleTest cases and writes the
# CTest entries that run them, a batch of cases per process.
#
#   -DPROGRAM=<test program> -DPARAMS=<file written by zt_test> -DOUT=<CTest file>
#
# A process per case spends most of a short case's time starting (relocation, sanitizer
# set-up); a process per batch keeps the start-up cost low while CTest still spreads the
# batches over every core. A batch holds cases with the same labels only, so a label
# filter (the tsan preset runs "threads") selects whole batches. A case that matches the
# program's long-case pattern runs alone and is started first; larger batches start
# before smaller ones (CTest starts tests by falling cost).
cmake_minimum_required(VERSION 3.25)
include(${PARAMS})

# Listing runs no test: the leak check at its exit would only add to every build.
set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=0")
execute_process(COMMAND ${PROGRAM} --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE rc
  TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${listing}${listing_errors}")
endif()

# Comments ("# GetParam() = ...") may hold any character: drop them before splitting.
string(REGEX REPLACE "[ ]*#[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(cases "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  +([^ ]+)$")
    set(case "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_|/DISABLED_" OR case MATCHES "^DISABLED_")
      continue()
    endif()
    list(APPEND cases "${suite}.${case}")
  endif()
endforeach()

function(labels_of test out)
  set(l ${ZT_LABELS})
  set(rules ${ZT_CASE_RULES})
  while(rules)
    list(POP_FRONT rules label regex)
    if(test MATCHES "${regex}")
      list(APPEND l ${label})
    endif()
  endwhile()
  set(${out} "${l}" PARENT_SCOPE)
endfunction()

set(body "")
# Writes one CTest entry running <tests> (a list of Suite.Case names).
function(emit tests labels cost)
  list(LENGTH tests n)
  list(GET tests 0 first)
  if(n EQUAL 1)
    set(entry "${ZT_NAME}.${first}")
  else()
    math(EXPR more "${n} - 1")
    set(entry "${ZT_NAME}.${first}+${more}")
  endif()
  list(JOIN tests ":" filter)
  string(APPEND body
    "add_test([==[${entry}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${entry}]==] PROPERTIES WORKING_DIRECTORY [==[${ZT_WORKDIR}]==]"
    " LABELS [==[${labels}]==] ENVIRONMENT [==[${ZT_ENV}]==] COST ${cost})\n")
  # A lone case that skips itself shows as skipped; in a batch a skipped case cannot be
  # told from the others by the output alone, and the batch passes when the rest do.
  if(n EQUAL 1)
    string(APPEND body
      "set_tests_properties([==[${entry}]==] PROPERTIES SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
  endif()
  set(body "${body}" PARENT_SCOPE)
endfunction()

set(batch "")
set(batch_labels "")
foreach(test IN LISTS cases)
  labels_of("${test}" labels)
  if(ZT_LONG AND test MATCHES "${ZT_LONG}")
    emit("${test}" "${labels}" 1000)
    continue()
  endif()
  list(LENGTH batch size)
  if(batch AND (NOT labels STREQUAL batch_labels OR size GREATER_EQUAL ZT_BATCH))
    emit("${batch}" "${batch_labels}" ${size})
    set(batch "")
  endif()
  list(APPEND batch "${test}")
  set(batch_labels "${labels}")
endforeach()
if(batch)
  list(LENGTH batch size)
  emit("${batch}" "${batch_labels}" ${size})
endif()

file(WRITE ${OUT} "${body}")
