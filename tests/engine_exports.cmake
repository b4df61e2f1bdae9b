# The names the engine library exports: every global symbol it defines
# carries one of the interface's prefixes (bt, fil, pag, nod, ix, pl, mv,
# and MV_ for the layout tables) or lives in the namespace dbmove::, so a
# program linking the engine can use any other name for its own. The
# database interface itself is exported with C linkage, and the platform's
# test seam is not there at all.
#   cmake -DNM=nm -DLIBRARY=libdbmove-engine.a -P engine_exports.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -C -g --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} ${LIBRARY} failed: ${errors}")
endif()

set(INTERFACE_PREFIX "^(bt|fil|pag|nod|ix|pl|mv)[A-Z][A-Za-z0-9]*(\\(|$)")
# What the compiler and the C++ library emit as weak definitions, what the
# sanitizers add beside each global, and what the linker adds to a shared
# library.
set(GENERATED "^(operator new|operator delete|typeinfo|vtable|guard variable|DW\\.ref\\.__gxx_personality_v0|__clang_call_terminate|__odr_asan|__asan|__ubsan|__sancov)")
set(LINKER "^(_init|_fini|_edata|_end|__bss_start)$")

string(REPLACE "\n" ";" lines "${listing}")
set(offenders "")
set(cNames "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    continue()  # member headers and blank lines
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  # A weak definition of the C++ library's templates, whose demangled name
  # may begin with its return type.
  set(libraryTemplate FALSE)
  if(type MATCHES "^[WwVvu]$" AND name MATCHES "(^| )(std::|__gnu_cxx::)")
    set(libraryTemplate TRUE)
  endif()
  if(name MATCHES "${INTERFACE_PREFIX}" OR name MATCHES "^MV_[A-Z0-9_]+$" OR name MATCHES "^dbmove::"
     OR name MATCHES "${GENERATED}" OR name MATCHES "${LINKER}" OR libraryTemplate)
    if(name MATCHES "^bt[A-Za-z]+$")
      list(APPEND cNames "${name}")
    endif()
    continue()
  endif()
  list(APPEND offenders "${line}")
endforeach()
list(REMOVE_DUPLICATES offenders)
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "${LIBRARY} exports names outside the interface:\n  ${text}")
endif()

foreach(op btCreate btOpen btClose btSync btCount btAdd btUpdate btDelete btFirst btNext
           btPrev btLast btStatus btFind btSeek btCurrent btGoto btSetInx btFindInx btKeyBuf
           btAddInx btDelInx btDecodeKeyDir btOpenRefusal btTryCreate btOpenRead btError
           btSystemError btErrorText btKeyDirOf btRecLen btDataCount btIndexCount btFreeMap)
  if(NOT op IN_LIST cNames)
    message(FATAL_ERROR "${LIBRARY} does not export ${op} with C linkage")
  endif()
endforeach()
# The test seam is built into the testing engine only.
foreach(seam plFaultAt plDiskSpace plFaultReset plCalls plRecord plReadOnlyGuard plWriteAttempts plSetExitHook)
  if(listing MATCHES "[ \n]${seam}\\(")
    message(FATAL_ERROR "${LIBRARY} carries the test seam (${seam})")
  endif()
endforeach()
message(STATUS "${LIBRARY}: every exported name belongs to the interface, and no test seam")
