# Writes the version header: the project version, plus `git describe` when the source is a git
# checkout. Run at every build, so the text follows new commits; the header is rewritten only
# when the text changes, so nothing rebuilds needlessly.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DPROJECT_VERSION=... -DGIT_EXECUTABLE=... -P version.cmake
set(TRELLAN_VERSION "${PROJECT_VERSION}")
if(GIT_EXECUTABLE AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --dirty
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE describe OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE result)
  if(result EQUAL 0 AND describe)
    set(TRELLAN_VERSION "${PROJECT_VERSION}+${describe}")
  endif()
endif()
configure_file("${SOURCE_DIR}/platform/version.h.in" "${OUTPUT}" @ONLY)
