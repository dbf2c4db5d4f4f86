# Installs the build tree into a scratch DESTDIR below prefix /usr and checks
# that the programs, the desktop entry and the icon are where a desktop looks
# for them, and that the entry names the program and the icon installed.
string(REPLACE "|" ";" FILES "${FILES}")
string(REPLACE "|" ";" PROGRAMS "${PROGRAMS}")
set(prefix /usr)
set(root ${DEST}${prefix})

file(REMOVE_RECURSE ${DEST})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${DEST} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

foreach(program ${PROGRAMS})
  if(NOT EXISTS ${root}/${BINDIR}/${program} OR IS_DIRECTORY ${root}/${BINDIR}/${program})
    message(FATAL_ERROR "${prefix}/${BINDIR}/${program} was not installed")
  endif()
endforeach()
foreach(installed ${FILES})
  if(NOT EXISTS ${root}/${installed})
    message(FATAL_ERROR "${prefix}/${installed} was not installed")
  endif()
  if(installed MATCHES "\\.desktop$")
    set(entry ${root}/${installed})
  elseif(installed MATCHES "\\.png$")
    set(icon ${root}/${installed})
  endif()
endforeach()

execute_process(COMMAND ${VALIDATE} ${entry} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed desktop entry does not validate")
endif()

file(STRINGS ${entry} exec_line REGEX "^Exec=")
file(STRINGS ${entry} icon_line REGEX "^Icon=")
string(REGEX REPLACE "^Exec=([^ ]*).*" "\\1" exec_program "${exec_line}")
string(REGEX REPLACE "^Icon=" "" icon_name "${icon_line}")
if(NOT EXISTS ${root}/${BINDIR}/${exec_program})
  message(FATAL_ERROR "Exec names ${exec_program}, which is not installed")
endif()
get_filename_component(icon_file_name ${icon} NAME_WE)
if(NOT icon_name STREQUAL icon_file_name)
  message(FATAL_ERROR "Icon names ${icon_name}, but the icon is ${icon_file_name}.png")
endif()

# PNG signature, then the IHDR chunk with width and height 32.
file(READ ${icon} header LIMIT 24 HEX)
if(NOT header STREQUAL "89504e470d0a1a0a0000000d494844520000002000000020")
  message(FATAL_ERROR "the icon is not a 32 x 32 PNG: ${header}")
endif()
