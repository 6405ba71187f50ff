# The shell's transfer engine reads its job, never the session. What the
# engine's archive may use from outside itself is a list; anything else
# fails:
#   - the library's installed API: a symbol the library's archives define
#     and its installed headers (HEADERS) name;
#   - the core both programs share (every symbol CORE defines);
#   - the shell services the door offers (the list below);
#   - the C and C++ runtime: what no archive of the project defines.
# A symbol that the shell's archives (SHELL) define and the list does not
# name is the session reached around the job: its connections, keyset,
# defaults, the running command's streams and state.
#   cmake -DNM=.. -DARCHIVE=libozuxferengine.a -DCORE=libozucore.a
#         "-DLIBRARY=a.a|b.a" "-DSHELL=c.a|d.a" -DHEADERS=qelapi/include
#         -P check_engine_door.cmake
cmake_minimum_required(VERSION 3.25)

# What the shell offers the engine: the process's state a transfer may read
# (the interrupt flag, the terminal, the page size, the process id), its
# services of threads, retries, renames and logs that report through the
# reporter the job passes, the transfer table's lock, the listing lock, the
# status line, and the connection services a job's record is handed to.
set(door
  interrupted isatty2 ttyIn ttyOut myProcessID sysPageSize ozu_Abort
  ozu_ThreadCreate ozu_ThreadStackSize ozu_ThreadYield
  ozu_EioRetry ozu_RenameLooked ozu_StorageRenameLooked
  ozu_AsideUnanswered ozu_RenameUnanswered
  ozu_LogTo ozu_LogAfterRecordTo logit ozu_LogFileRename ozu_LogFileUnlink
  ozu_XferTableLock ozu_XferTableUnlock ozu_XferTableSignal ozu_XferTableCondWait
  ozu_LockListingFile ozu_UnlockListingFile ozu_ConsoleMessage ozu_AwaitInterruptReport
  ozu_AnnotateObject ozu_ExpandAnnotationString ozu_GetParentSubsysIDOn
  ozu_NextListenAddress ozu_ConnectionKnownDown ozu_NoteGatewayDown
)

foreach(v NM ARCHIVE CORE LIBRARY SHELL HEADERS)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "check_engine_door: ${v} not given")
  endif()
endforeach()

# The names an archive's members define (strong definitions only: a weak
# one is a template or inline copy, which any user makes for itself; with
# mode TW also a plain function's weak default), with mode ANY every name
# they define, with mode U every name they reference.
function(archive_symbols out mode)
  set(all "")
  foreach(archive IN LISTS ARGN)
    if(mode STREQUAL "U")
      set(flags -P -u)
      set(kinds "[Uw]")
    elseif(mode STREQUAL "ANY")
      set(flags -P -g --defined-only)
      set(kinds "[A-Za-z]")
    else()
      set(flags -P -g --defined-only)
      set(kinds "[TDBRGSCIi]")
    endif()
    execute_process(COMMAND "${NM}" ${flags} "${archive}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "nm failed on ${archive}")
    endif()
    string(REPLACE "\n" ";" lines "${text}")
    foreach(line IN LISTS lines)
      if(line MATCHES "^([^ ]+) ${kinds}( |$)")
        list(APPEND all "${CMAKE_MATCH_1}")
      elseif(mode STREQUAL "TW" AND line MATCHES "^([^ ]+) [WV]( |$)")
        # A weak default of a plain function (a seam a test replaces).
        set(name "${CMAKE_MATCH_1}")
        if(NOT name MATCHES "^_Z[NSTG]")
          list(APPEND all "${name}")
        endif()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES all)
  set(${out} "${all}" PARENT_SCOPE)
endfunction()

# The identifier a symbol is declared by: a C name as it is, a free C++
# function's name out of its mangled form; a nested name stays whole.
function(identifier out sym)
  set(id "${sym}")
  if(sym MATCHES "^_Z([0-9]+)(.*)$")
    string(SUBSTRING "${CMAKE_MATCH_2}" 0 ${CMAKE_MATCH_1} id)
  endif()
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

string(REPLACE "|" ";" library "${LIBRARY}")
string(REPLACE "|" ";" shell "${SHELL}")
archive_symbols(own ANY "${ARCHIVE}")
archive_symbols(used U "${ARCHIVE}")
archive_symbols(coreDefs T "${CORE}")
archive_symbols(libraryDefs TW ${library})
archive_symbols(shellDefs T ${shell})
list(REMOVE_ITEM used ${own})
if(NOT used)
  message(FATAL_ERROR "no references read from ${ARCHIVE}")
endif()

file(GLOB_RECURSE headers "${HEADERS}/*.h")
set(api "")
foreach(h IN LISTS headers)
  file(READ "${h}" text)
  string(APPEND api "${text}\n")
endforeach()
if(api STREQUAL "")
  message(FATAL_ERROR "no headers read from ${HEADERS}")
endif()

set(problems "")
set(seen 0)
foreach(sym IN LISTS used)
  math(EXPR seen "${seen} + 1")
  identifier(id "${sym}")
  if(sym IN_LIST coreDefs)
    continue()
  elseif(sym IN_LIST libraryDefs)
    string(REGEX MATCH "[^A-Za-z0-9_]${id}[^A-Za-z0-9_]" named "${api}")
    if(NOT named)
      string(APPEND problems "  ${sym}: the library's own, not its installed API\n")
    endif()
  elseif(sym IN_LIST shellDefs)
    if(NOT id IN_LIST door)
      string(APPEND problems "  ${sym}: the shell's, not offered by the door\n")
    endif()
  elseif(id MATCHES "^(ozu|xfer|quor|qel|mover|lfx)")
    # The project's name defined in no archive read: not the runtime's.
    string(APPEND problems "  ${sym}: defined in none of the archives read\n")
  endif()
  # Defined by no archive of the project: the C and C++ runtime.
endforeach()
if(problems)
  message(FATAL_ERROR "the transfer engine uses what its door does not offer "
                      "(pass it in the job, or offer it):\n${problems}")
endif()
message(STATUS "${ARCHIVE}: ${seen} outside references, all on the engine's list")
