# Writes the bytes of a file as a C initializer list, for a file to be served or used as it is
# kept in the tree (the web page). Run at build time:
#   cmake -DINPUT=<file> -DOUTPUT=<file.inc> -P embed_file.cmake
# and include the result between the braces of an unsigned char array. The list ends with a 0
# that is not part of the file, so that an empty file still makes a valid array: the file's size
# is sizeof(array) - 1.
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "embed_file.cmake: INPUT and OUTPUT are required")
endif()
file(READ "${INPUT}" hex HEX)
# Sixteen bytes to a line, each as 0xNN (CMake's expressions have no {n} counts).
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
set(text "// Generated at build time from ${name} by embed_file.cmake; edit ${name}.\n${bytes}\n0x00\n")
file(WRITE "${OUTPUT}" "${text}")
