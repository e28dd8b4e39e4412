# The version the programs print with --version: the project's, followed by what
# `git describe` says when the tree is a git checkout (so that a build from a checkout
# names its commit).  Read again whenever the checkout moves to another commit.
set(ZT_VERSION_TEXT ${PROJECT_VERSION})
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty --tags
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE zt_git_describe OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE zt_git_result)
  if(zt_git_result EQUAL 0 AND NOT zt_git_describe STREQUAL "")
    set(ZT_VERSION_TEXT "${PROJECT_VERSION} (${zt_git_describe})")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path logs/HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE zt_git_head_log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(zt_git_head_log AND NOT IS_ABSOLUTE ${zt_git_head_log})
    set(zt_git_head_log ${PROJECT_SOURCE_DIR}/${zt_git_head_log})
  endif()
  if(zt_git_head_log AND EXISTS ${zt_git_head_log})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zt_git_head_log})
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zt_version.h.in
               ${PROJECT_BINARY_DIR}/generated/zt_version.h @ONLY)
