# One lock rule broken on purpose must stop clang's thread-safety analysis,
# as the tsa stage runs it. SOURCE is compiled with the PROBE given: 0
# keeps the rules and must compile (so the headers and flags are sound);
# any other breaks one rule and must fail, with a finding that matches
# EXPECT.
#   cmake -DCXX=clang++ -DSOURCE=.. -DPROBE=N -DEXPECT=regex
#         -DINCLUDES=dir|dir.. -DDEFINES=NAME=VALUE|.. -P check_lock_rules.cmake
cmake_minimum_required(VERSION 3.25)

set(args -std=c++20 -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror=thread-safety)
string(REPLACE "|" ";" includes "${INCLUDES}")
foreach(dir IN LISTS includes)
  if(NOT dir STREQUAL "")
    list(APPEND args "-I${dir}")
  endif()
endforeach()
string(REPLACE "|" ";" defines "${DEFINES}")
foreach(def IN LISTS defines)
  if(NOT def STREQUAL "")
    list(APPEND args "-D${def}")
  endif()
endforeach()

execute_process(COMMAND "${CXX}" ${args} -DPROBE=${PROBE} "${SOURCE}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(PROBE EQUAL 0)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${SOURCE} with its rules kept (PROBE=0) does not compile:\n${out}")
  endif()
  return()
endif()
if(rc EQUAL 0)
  message(FATAL_ERROR "${SOURCE} PROBE=${PROBE} compiled: the analysis let the broken rule pass")
endif()
if(NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "${SOURCE} PROBE=${PROBE} failed, but not with a finding matching '${EXPECT}':\n${out}")
endif()
