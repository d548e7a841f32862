# CPack, after it has made the packages: mends the debug symbols' package (.ddeb) that the DEB
# generator makes. Its md5sums names the files by their paths in CPack's staging folder, not
# in the package; its debug file is executable; and it has no documents. Rebuilt here as
# Debian's own -dbgsym packages are: md5sums of the package's paths, the debug file 0644, and
# /usr/share/doc/<package>-dbgsym a link to the program's documents (the package depends on
# the program's, of the same version).
find_program(dpkg_deb NAMES dpkg-deb REQUIRED)
foreach(ddeb ${CPACK_PACKAGE_FILES})
  if(NOT ddeb MATCHES "\\.ddeb$")
    continue()
  endif()
  set(root "${ddeb}.tree")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND ${dpkg_deb} -R "${ddeb}" "${root}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${ddeb} failed: ${status}")
  endif()
  file(GLOB_RECURSE debug_files RELATIVE "${root}" "${root}/usr/*")
  list(SORT debug_files)
  set(md5sums "")
  foreach(f ${debug_files})
    file(CHMOD "${root}/${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${root}/${f}" sum)
    string(APPEND md5sums "${sum}  ${f}\n")
  endforeach()
  file(WRITE "${root}/DEBIAN/md5sums" "${md5sums}")
  file(STRINGS "${root}/DEBIAN/control" package REGEX "^Package: ")
  string(REGEX REPLACE "^Package: (.*)-dbgsym$" "\\1" program "${package}")
  file(MAKE_DIRECTORY "${root}/usr/share/doc")
  file(CREATE_LINK "${program}" "${root}/usr/share/doc/${program}-dbgsym" SYMBOLIC)
  execute_process(COMMAND ${dpkg_deb} --root-owner-group -Zxz -b "${root}" "${ddeb}"
    OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${ddeb} failed: ${status}")
  endif()
  file(REMOVE_RECURSE "${root}")
endforeach()
