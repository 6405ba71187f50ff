# brix keeps what its operations work on in the run record and the records
# hanging off it, never at file scope: no object of the archiver's library
# defines a writable variable (data, bss, thread-local) but the run's owner.
# Constants (read-only data, tables of pointers made read-only after
# relocation) are not state.
#   cmake -DNM=.. -DARCHIVE=libbrixcore.a -P check_brix_state.cmake
cmake_minimum_required(VERSION 3.25)

set(allowed
  # The one record of the process: the run's owner.
  "brix_run"
)
execute_process(COMMAND "${NM}" -f sysv -C --defined-only "${ARCHIVE}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${ARCHIVE}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(object "")
set(seen 0)
set(problems "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Symbols from .*\\[(.+)\\]:")
    set(object "${CMAKE_MATCH_1}")
    continue()
  endif()
  # name |value|class|type|size|line|section
  if(NOT line MATCHES "^([^|]*[^| ]) *\\|[^|]*\\|[^|]*\\|[^|]*\\|[^|]*\\|[^|]*\\| *([^ ]*) *$")
    continue()
  endif()
  set(sym "${CMAKE_MATCH_1}")
  set(section "${CMAKE_MATCH_2}")
  math(EXPR seen "${seen} + 1")
  if(NOT section MATCHES "^\\.(data|bss|tdata|tbss)(\\.|$)" OR section MATCHES "\\.rel\\.ro")
    continue()
  endif()
  # Exception-handling references and the guards of function statics (the
  # guarded variable is listed itself).
  if(sym MATCHES "^DW\\.ref\\." OR sym MATCHES "^guard variable for ")
    continue()
  endif()
  # What a sanitizer adds beside each global (AddressSanitizer's
  # one-definition indicators, coverage counters): the global is listed
  # itself.
  if(sym MATCHES "^__(odr_asan|asan|tsan|ubsan|sancov)[._]")
    continue()
  endif()
  if(NOT sym IN_LIST allowed)
    string(APPEND problems "  ${object}: ${sym} (${section})\n")
  endif()
endforeach()
if(seen EQUAL 0)
  message(FATAL_ERROR "no symbols read from ${ARCHIVE}")
endif()
if(NOT "brix_run" IN_LIST allowed)
  message(FATAL_ERROR "the run's owner is not allowed")
endif()
if(problems)
  message(FATAL_ERROR "state at file scope in brix (put it in the record it belongs to):\n${problems}")
endif()
message(STATUS "no file-scope state in ${ARCHIVE} beyond the run's owner and the allowed")
