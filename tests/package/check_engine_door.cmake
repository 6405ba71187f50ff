# The shell's transfer engine reads its job, never the session: no object
# of the engine's archive uses the keyset in force or its copies, the list
# of connections, the site's defaults or the running command's streams,
# debug level and word. What it may read of the process (the interrupt
# flag, the exit status, the terminal) is in ozu_process.h.
#   cmake -DNM=.. -DARCHIVE=libozuxferengine.a -P check_engine_door.cmake
cmake_minimum_required(VERSION 3.25)

set(forbidden
  keyset sesskeyset syskeyset cmdkeyset cmdContext
  ozu_connectList
  globalDefs siteList
  listF errFile debug verb
)

execute_process(COMMAND "${NM}" -P -u "${ARCHIVE}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${ARCHIVE}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(object "")
set(seen 0)
set(problems "")
foreach(line IN LISTS lines)
  if(line MATCHES "^.*\\[(.+)\\]:$")
    set(object "${CMAKE_MATCH_1}")
    continue()
  endif()
  if(NOT line MATCHES "^([^ ]+) [Uw] *")
    continue()
  endif()
  set(sym "${CMAKE_MATCH_1}")
  math(EXPR seen "${seen} + 1")
  if(sym IN_LIST forbidden)
    string(APPEND problems "  ${object}: ${sym}\n")
  endif()
endforeach()
# An archive that references nothing was not read (the engine calls the
# library and the shell's services).
if(seen EQUAL 0)
  message(FATAL_ERROR "no references read from ${ARCHIVE}")
endif()
if(problems)
  message(FATAL_ERROR "the transfer engine reads the session (pass it in the job):\n${problems}")
endif()
message(STATUS "${ARCHIVE}: ${seen} references, none to the session")
