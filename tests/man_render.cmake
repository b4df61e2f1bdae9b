# Every man page renders without a warning from groff, checked the way
# lintian checks a package's pages (man --warnings): a page that another
# change broke fails here, in the suite, not first in the package check.
# The check first proves that it sees a warning, on a copy of a page with
# an unknown request in it.
#
#   cmake -DPAGES=<folder of *.1 ... *.8> -DWORK=<folder> -P man_render.cmake
cmake_minimum_required(VERSION 3.25)
find_program(MAN man)
if(NOT MAN)
  message(STATUS "man is not installed: the pages are not rendered")
  return()
endif()
set(ENV{LC_ALL} C.UTF-8)
set(ENV{MANROFFSEQ} "")
set(ENV{MANWIDTH} 80)

function(render page out)
  execute_process(COMMAND ${MAN} --warnings -E UTF-8 -l -Tutf8 -Z ${page}
    OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(APPEND err "(man exited with ${rc})")
  endif()
  set(${out} "${err}" PARENT_SCOPE)
endfunction()

file(GLOB pages ${PAGES}/*.[1-8])
if(NOT pages)
  message(FATAL_ERROR "no man page in ${PAGES}")
endif()
list(GET pages 0 first)
file(MAKE_DIRECTORY ${WORK})
file(READ ${first} text)
file(WRITE ${WORK}/spoiled.1 "${text}.NOSUCHREQUEST here\n")
render(${WORK}/spoiled.1 err)
file(REMOVE_RECURSE ${WORK})
if(err STREQUAL "")
  message(FATAL_ERROR "man --warnings says nothing about an unknown request: the check is blind")
endif()

set(problems)
foreach(page ${pages})
  render(${page} err)
  if(NOT err STREQUAL "")
    get_filename_component(name ${page} NAME)
    list(APPEND problems "${name}: ${err}")
  endif()
endforeach()
if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "man pages with warnings:\n${text}")
endif()
list(LENGTH pages count)
message(STATUS "${count} man pages render without a warning")
