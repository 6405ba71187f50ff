# What users run reads no test hook: the names of the hooks (QUOR_TEST_...,
# OZU_TEST_..., BRIX_TEST_...) are in none of the files given, since only
# what tests run links the seam that reads them. The hooked build of a
# program given as well must hold them, or the check proves nothing.
#   cmake -DSHIPPED="file|file..." -DHOOKED=file -P check_no_test_hooks.cmake
cmake_minimum_required(VERSION 3.25)
set(pattern "(QUOR|OZU|BRIX)_TEST_[A-Z0-9_]+")
file(STRINGS "${HOOKED}" found REGEX "${pattern}")
if(NOT found)
  message(FATAL_ERROR "${HOOKED} names no test hook: the check would find none anywhere")
endif()
string(REPLACE "|" ";" shipped "${SHIPPED}")
set(failed "")
foreach(f IN LISTS shipped)
  file(STRINGS "${f}" found REGEX "${pattern}")
  if(found)
    string(REGEX MATCHALL "${pattern}" names "${found}")
    list(REMOVE_DUPLICATES names)
    string(APPEND failed "${f}: ${names}\n")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "test hooks in what users run:\n${failed}")
endif()
