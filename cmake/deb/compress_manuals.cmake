# Run by cpack once it has installed the packages' files into their staging
# folders: manual pages are shipped compressed (gzip -9n, as Debian's own).
file(GLOB_RECURSE _files "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.[1-9]")
list(FILTER _files INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
foreach(_page IN LISTS _files)
  execute_process(COMMAND gzip -9nf "${_page}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot compress ${_page}")
  endif()
endforeach()
