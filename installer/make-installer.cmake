# Builds the self-extracting installer: the shell header of header.sh.in
# followed by a gzip-compressed tar holding the program (and its icon and
# notices file, installed beside it).
#
#   cmake -DPROGRAM=<file> -DOUTPUT=<file> -DWORK=<dir> -DHEADER=<header.sh.in>
#         -DVERSION=<x.y.z> -DIDENTIFIER=<id> -DNAME=<product> -DDESCRIPTION=<text>
#         [-DICON=<png>] [-DNOTICES=<text file>] [-DSTRIP=<objcopy>] -P make-installer.cmake
foreach(required PROGRAM OUTPUT WORK HEADER VERSION IDENTIFIER NAME)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "make-installer: ${required} is not set")
  endif()
endforeach()
if(NOT VERSION MATCHES "^[0-9A-Za-z.+-]+$" OR NOT IDENTIFIER MATCHES "^[0-9A-Za-z._-]+$")
  message(FATAL_ERROR "make-installer: unusable version or identifier")
endif()

set(stage "${WORK}/stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}")
file(COPY_FILE "${PROGRAM}" "${stage}/tolvane")
if(STRIP)
  execute_process(COMMAND "${STRIP}" --strip-debug "${stage}/tolvane" RESULT_VARIABLE stripped)
  if(NOT stripped EQUAL 0)
    file(COPY_FILE "${PROGRAM}" "${stage}/tolvane")
  endif()
endif()
file(CHMOD "${stage}/tolvane" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
set(members tolvane)
# The files that lie beside the program once installed, when given.
foreach(extra IN ITEMS "ICON=icon.png" "NOTICES=NOTICES.txt")
  string(REPLACE "=" ";" extra "${extra}")
  list(GET extra 0 given)
  list(GET extra 1 member)
  if(${given})
    if(NOT EXISTS "${${given}}")
      message(FATAL_ERROR "make-installer: ${${given}} (${member}) is missing")
    endif()
    file(COPY_FILE "${${given}}" "${stage}/${member}")
    list(APPEND members "${member}")
  endif()
endforeach()

set(payload "${WORK}/payload.tar.gz")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${payload}" ${members}
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "make-installer: packing the payload failed")
endif()

set(TOLVANE_INSTALLER_VERSION "${VERSION}")
set(TOLVANE_INSTALLER_IDENTIFIER "${IDENTIFIER}")
set(TOLVANE_INSTALLER_NAME "${NAME}")
set(TOLVANE_INSTALLER_DESCRIPTION "${DESCRIPTION}")
set(TOLVANE_INSTALLER_PAYLOAD_LINE 0)
set(header "${WORK}/header.sh")
configure_file("${HEADER}" "${header}" @ONLY)
file(READ "${header}" header_text)
string(REGEX MATCHALL "\n" newlines "${header_text}")
list(LENGTH newlines header_lines)
math(EXPR TOLVANE_INSTALLER_PAYLOAD_LINE "${header_lines} + 1")
configure_file("${HEADER}" "${header}" @ONLY)

execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${header}" "${payload}"
                OUTPUT_FILE "${OUTPUT}.tmp" RESULT_VARIABLE joined)
if(NOT joined EQUAL 0)
  message(FATAL_ERROR "make-installer: writing ${OUTPUT} failed")
endif()
file(CHMOD "${OUTPUT}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
