# The code outside platform/ and tests/ must include the board libraries' interfaces by their
# board names only, so that the board build takes the board's headers: no "platform/..." include
# and no stand-in test-control header. Run as: cmake -DSOURCE=<tree> -P board_includes_test.cmake
cmake_minimum_required(VERSION 3.22)
file(GLOB folders RELATIVE ${SOURCE} LIST_DIRECTORIES true ${SOURCE}/*)
set(checked 0)
set(offenders "")
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${SOURCE}/${folder} OR folder MATCHES "^(platform|tests|build.*|model|\\..*)$")
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE ${SOURCE} ${SOURCE}/${folder}/*.h ${SOURCE}/${folder}/*.c
       ${SOURCE}/${folder}/*.cc ${SOURCE}/${folder}/*.cpp)
  foreach(file IN LISTS files)
    math(EXPR checked "${checked} + 1")
    file(STRINGS ${SOURCE}/${file} lines
         REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](platform/|[a-z_]*_test_control\\.h)")
    foreach(line IN LISTS lines)
      string(APPEND offenders "\n  ${file}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(offenders)
  message(FATAL_ERROR "stand-in headers included outside platform/ and tests/:${offenders}")
endif()
message(STATUS "${checked} files outside platform/ and tests/ include no stand-in header")
