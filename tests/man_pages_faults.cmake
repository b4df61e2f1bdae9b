# The man-page check finds what it is for: a copy of the built man3 folder,
# spoiled one way per case, must fail with the line that names the fault;
# the unspoiled copy must pass.
#
#   cmake -DHEADERS=... -DMAN_DIR=... -DCHECK=man_pages.cmake -DWORK=<folder> -P man_pages_faults.cmake
find_program(GZIP gzip REQUIRED)
cmake_minimum_required(VERSION 3.25)

# case | what is done to the copy | the line expected
set(cases
  "none|nothing|public names, each with its page"
  "missing|remove btOpen.3.gz|btOpen: no page btOpen.3"
  "stale|link btGone.3.gz|btGone.3.gz: a link for btGone, which no header declares"
  "so-dangling|so btFind.3.gz man3/nothere.3|btFind: its page points to nothere.3"
  "not-named|unname btErrorText|btErrorText: not in the NAME section"
  "no-synopsis|unsynopsis mvBuildRecord|mvBuildRecord: not in the SYNOPSIS")

function(spoil dir action)
  string(REPLACE " " ";" words "${action}")
  list(GET words 0 verb)
  if(verb STREQUAL "remove")
    list(GET words 1 file)
    file(REMOVE ${dir}/${file})
  elseif(verb STREQUAL "link")
    list(GET words 1 file)
    file(CREATE_LINK dbmove-engine.3.gz ${dir}/${file} SYMBOLIC)
  elseif(verb STREQUAL "so")
    list(GET words 1 file)
    list(GET words 2 target)
    file(REMOVE ${dir}/${file})
    file(WRITE ${dir}/plain ".so ${target}\n")
    execute_process(COMMAND ${GZIP} -9nc ${dir}/plain OUTPUT_FILE ${dir}/${file})
    file(REMOVE ${dir}/plain)
  elseif(verb STREQUAL "unname" OR verb STREQUAL "unsynopsis")
    # The page that holds the name, with the name taken out of one section.
    list(GET words 1 name)
    file(REAL_PATH ${dir}/${name}.3.gz page)
    execute_process(COMMAND ${GZIP} -dc ${page} OUTPUT_VARIABLE text)
    if(verb STREQUAL "unname")
      string(REGEX REPLACE "(\n\\.SH NAME\n[^\\\\]*)${name}" "\\1gone" text "${text}")
    else()
      string(REGEX MATCH "\n\\.SH SYNOPSIS\n.*\n\\.SH DESCRIPTION" synopsis "${text}")
      string(REPLACE "${name}" "gone" spoiled "${synopsis}")
      string(REPLACE "${synopsis}" "${spoiled}" text "${text}")
    endif()
    file(REMOVE ${page})
    file(WRITE ${dir}/plain "${text}")
    execute_process(COMMAND ${GZIP} -9nc ${dir}/plain OUTPUT_FILE ${page})
    file(REMOVE ${dir}/plain)
  endif()
endfunction()

set(failures)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 action)
  list(GET fields 2 expected)
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(GLOB pages LIST_DIRECTORIES false ${MAN_DIR}/*)
  file(COPY ${pages} DESTINATION ${dir})
  spoil(${dir} "${action}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DHEADERS=${HEADERS} -DMAN_DIR=${dir} -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(name STREQUAL "none")
    set(want_rc 0)
  else()
    set(want_rc 1)
  endif()
  string(FIND "${out}" "${expected}" at)
  if(NOT rc EQUAL want_rc OR at EQUAL -1)
    list(APPEND failures "${name} (${action}): status ${rc}, output:\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
