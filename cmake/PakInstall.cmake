# What `cmake --install` (make install) and the Debian package (make deb) hold: the pak-slicer
# binary, its man page and bash completion (both written at build time from the built program's
# own --help), the browser reader's files, and the license and docs.
include(GNUInstallDirs)

set(pak_docs_dir "${CMAKE_BINARY_DIR}/docs")
set(pak_manpage "${pak_docs_dir}/pak-slicer.1.gz")
set(pak_completion "${pak_docs_dir}/pak-slicer.bash")
add_custom_command(
  OUTPUT "${pak_manpage}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${pak_docs_dir}"
  COMMAND "${CMAKE_SOURCE_DIR}/scripts/make-manpage.sh" $<TARGET_FILE:pak-slicer> "${pak_manpage}"
  DEPENDS pak-slicer "${CMAKE_SOURCE_DIR}/scripts/make-manpage.sh"
  COMMENT "Writing the man page from pak-slicer --help"
  VERBATIM)
add_custom_command(
  OUTPUT "${pak_completion}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${pak_docs_dir}"
  COMMAND "${CMAKE_SOURCE_DIR}/scripts/make-completion.sh" $<TARGET_FILE:pak-slicer> "${pak_completion}"
  DEPENDS pak-slicer "${CMAKE_SOURCE_DIR}/scripts/make-completion.sh"
  COMMENT "Writing the bash completion from pak-slicer --help"
  VERBATIM)
# Part of the default build, so that an install after `make build` finds them.
add_custom_target(pak_docs ALL DEPENDS "${pak_manpage}" "${pak_completion}")

install(TARGETS pak-slicer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${pak_manpage}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${pak_completion}" DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME pak-slicer)

# The browser reader as a page can serve it: the zstd decoder's ES module beside it as fzstd.js,
# where index.html's import map looks for it. The module comes from clients/web/node_modules,
# installed from the lockfile by scripts/install-deps.sh.
set(pak_web "${CMAKE_SOURCE_DIR}/clients/web")
set(pak_fzstd "${pak_web}/node_modules/fzstd/esm/index.mjs")
install(FILES "${pak_web}/index.html" "${pak_web}/page.js" "${pak_web}/pak-reader.js"
  DESTINATION ${CMAKE_INSTALL_DATADIR}/pak-slicer/web)
# The modules the reader's entry (lib/) and the page (page/) import.
install(DIRECTORY "${pak_web}/lib" "${pak_web}/page" DESTINATION ${CMAKE_INSTALL_DATADIR}/pak-slicer/web
  FILES_MATCHING PATTERN "*.js")
if(EXISTS "${pak_fzstd}")
  install(FILES "${pak_fzstd}" DESTINATION ${CMAKE_INSTALL_DATADIR}/pak-slicer/web RENAME fzstd.js)
  install(FILES "${pak_web}/node_modules/fzstd/LICENSE"
    DESTINATION ${CMAKE_INSTALL_DATADIR}/pak-slicer/web RENAME fzstd.LICENSE)
else()
  install(CODE "message(FATAL_ERROR \"${pak_fzstd} is missing: run scripts/install-deps.sh\")")
endif()

# The package's name, not the CMake project's (pak_slicer), names its documentation folder.
set(pak_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/pak-slicer)
install(FILES "${CMAKE_SOURCE_DIR}/README.md" "${CMAKE_SOURCE_DIR}/CHANGELOG.md"
  DESTINATION ${pak_doc_dir})
# Debian keeps the license of a package as its copyright file.
install(FILES "${CMAKE_SOURCE_DIR}/LICENSE" DESTINATION ${pak_doc_dir} RENAME copyright)

# The Debian package (make deb): library dependencies from dpkg-shlibdeps, the binary stripped.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pak-slicer)
set(CPACK_PACKAGE_VENDOR "the pak-slicer developers")
set(CPACK_PACKAGE_CONTACT "the pak-slicer developers <pak-slicer@maintainers.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "bake game asset data into content-addressed shards for browser clients")
# The long description; CPack puts the summary above it as the first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "pak-slicer reads a QFA archive or the game's retail DAT files and writes an
output folder for serving over a content network: content-addressed shard
files, a boot archive for the spawn area, per-namespace binary catalogs, a
symlink tree and manifest.json. Its verify and prune subcommands check and
tidy a published folder. The browser reader is installed under
/usr/share/pak-slicer/web.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx-light | httpd")
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/packages")
include(CPack)
