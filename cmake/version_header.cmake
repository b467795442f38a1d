# Writes common/version.h from its template at every build, so that `git describe` follows the
# commits made since configure; configure_file leaves the header (and what includes it) untouched
# when the text is the same.
#   cmake -DSOURCE=<source tree> -DOUTPUT=<header> -DVERSION=<project version> -P version_header.cmake
set(TESMORA_VERSION_TEXT "${VERSION}")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE}" describe --always --dirty --tags
                  OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND described)
    string(APPEND TESMORA_VERSION_TEXT " (git ${described})")
  endif()
endif()
configure_file("${SOURCE}/common/version.h.in" "${OUTPUT}" @ONLY)
