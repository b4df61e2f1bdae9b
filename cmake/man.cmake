# The man pages as they are installed, made in <build>/man/manN: every page
# of man/, compressed with gzip -9n when gzip is there (no name or time in
# the file, so that two builds make the same bytes), and for every further
# name in the NAME section of a section-3 page a symbolic link to that
# page, so that `man btOpen` shows dbmove-engine(3). The links follow the
# pages: a name added to a NAME section gets its link at the next
# configuration, and a link whose name left every page goes.
find_program(DBMOVE_GZIP gzip)
set(DBMOVE_MAN_DIR ${PROJECT_BINARY_DIR}/man)
if(DBMOVE_GZIP)
  set(DBMOVE_MAN_SUFFIX .gz)
else()
  set(DBMOVE_MAN_SUFFIX "")
endif()

file(GLOB DBMOVE_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[1-8])
set(man_outputs)
set(man_names)
foreach(page ${DBMOVE_MAN_PAGES})
  get_filename_component(file ${page} NAME)
  string(REGEX REPLACE "^(.*)\\.([1-8])$" "\\1" name ${file})
  string(REGEX REPLACE "^(.*)\\.([1-8])$" "\\2" section ${file})
  set(out ${DBMOVE_MAN_DIR}/man${section}/${file}${DBMOVE_MAN_SUFFIX})
  file(MAKE_DIRECTORY ${DBMOVE_MAN_DIR}/man${section})
  if(DBMOVE_GZIP)
    add_custom_command(OUTPUT ${out}
      COMMAND ${DBMOVE_GZIP} -9nc ${page} > ${out}
      DEPENDS ${page} COMMENT "Compressing man page ${file}")
  else()
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E copy ${page} ${out}
      DEPENDS ${page} COMMENT "Copying man page ${file}")
  endif()
  list(APPEND man_outputs ${out})
  list(APPEND man_names ${name}.${section})
endforeach()
add_custom_target(dbmove_man ALL DEPENDS ${man_outputs})

# The links of section 3. Old links go first; a name that two pages claim,
# or that is a page of its own, is a mistake in the pages.
file(GLOB old_links LIST_DIRECTORIES false ${DBMOVE_MAN_DIR}/man3/*)
foreach(link ${old_links})
  if(IS_SYMLINK ${link})
    file(REMOVE ${link})
  endif()
endforeach()
set(DBMOVE_MAN3_LINKS)
foreach(page ${DBMOVE_MAN_PAGES})
  get_filename_component(file ${page} NAME)
  if(NOT file MATCHES "\\.3$")
    continue()
  endif()
  string(REGEX REPLACE "\\.3$" "" own ${file})
  file(READ ${page} text)
  string(REGEX MATCH "\n\\.SH NAME\n([^\n]*(\n[^.][^\n]*)*)" head "${text}")
  string(REGEX REPLACE " \\\\-.*" "" names "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "[ \n]" "" names "${names}")
  string(REPLACE "," ";" names "${names}")
  if(NOT own IN_LIST names)
    message(FATAL_ERROR "man/${file}: its NAME section does not name ${own}")
  endif()
  foreach(name ${names})
    if(name STREQUAL own)
      continue()
    endif()
    if("${name}.3" IN_LIST man_names OR name IN_LIST DBMOVE_MAN3_LINKS)
      message(FATAL_ERROR "man/${file}: ${name} is named by another page already")
    endif()
    list(APPEND DBMOVE_MAN3_LINKS ${name})
    file(CREATE_LINK ${file}${DBMOVE_MAN_SUFFIX} ${DBMOVE_MAN_DIR}/man3/${name}.3${DBMOVE_MAN_SUFFIX} SYMBOLIC)
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
endforeach()
