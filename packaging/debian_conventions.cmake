# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once dravel is installed in the staging folder and
# before the .deb is packed. It adds what only a Debian package wants, so that `cmake --install`
# keeps the plain files: the manual page compressed with `gzip -9n`, the binary without its
# .comment section, and in /usr/share/doc/dravel the machine-readable copyright file made from
# LICENSE and the changelog (packaging/changelog), compressed the same way.

set(staged "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${staged}/share/doc/${CPACK_PACKAGE_NAME}")
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(searchable ${readable} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)

# gzip -9n: the best compression, and no name or time stamp, so that the same page always
# packs to the same bytes.
function(compress file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endfunction()

compress("${staged}/share/man/man1/dravel.1")

# The compiler's version notes in .comment are of no use in an installed binary; Debian's own
# packaging strips them along with the symbols.
execute_process(COMMAND objcopy --remove-section=.comment "${staged}/bin/dravel"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objcopy failed on ${staged}/bin/dravel")
endif()

file(MAKE_DIRECTORY "${doc}")
file(CHMOD "${staged}/share/doc" "${doc}" PERMISSIONS ${searchable})

# The changelog's newest entry names the version being packed; a release that forgets to add
# its entry stops here rather than shipping a changelog that ends one version early.
file(STRINGS "${CPACK_DRAVEL_SOURCE_DIR}/packaging/changelog" newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^${CPACK_PACKAGE_NAME} \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not version "
                      "${CPACK_PACKAGE_VERSION}: ${newest}")
endif()
file(COPY_FILE "${CPACK_DRAVEL_SOURCE_DIR}/packaging/changelog" "${doc}/changelog")
file(CHMOD "${doc}/changelog" PERMISSIONS ${readable})
compress("${doc}/changelog")

# The copyright file in Debian's machine-readable format: the holder from LICENSE's
# "Copyright (c)" line, and every paragraph after it as the licence text, one space in front
# of each line and "." for an empty one. Debian's short name for this licence is Expat.
file(READ "${CPACK_DRAVEL_SOURCE_DIR}/LICENSE" license)
if(NOT license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.*)$")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c)\" line followed by the licence text")
endif()
set(holder "${CMAKE_MATCH_1}")
set(terms "${CMAKE_MATCH_2}")
string(STRIP "${terms}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
file(
  WRITE "${doc}/copyright"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: ${CPACK_PACKAGE_NAME}\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holder}\n"
  "License: Expat\n"
  " ${terms}\n")
file(CHMOD "${doc}/copyright" PERMISSIONS ${readable})
