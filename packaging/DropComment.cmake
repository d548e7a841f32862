# CPack, before it makes the package: takes the compiler's identification (.comment) out of
# the staged program. (The debug symbols are split off after this, by the DEB generator.)
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/qsortt")
find_program(objcopy NAMES objcopy REQUIRED)
foreach(program ${programs})
  execute_process(COMMAND ${objcopy} --remove-section=.comment ${program}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy --remove-section=.comment ${program} failed: ${status}")
  endif()
endforeach()
