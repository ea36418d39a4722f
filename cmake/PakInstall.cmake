# What `cmake --install` (make install) and the Debian package (make deb) hold: the pak-slicer
# binary, its man page and its bash, zsh and fish completions (written at build time from the
# built program's own --help), the browser reader's files, the docs, the license and the Debian
# changelog.
include(GNUInstallDirs)

# Installing builds nothing: make install and make deb build the target pak_installed (the files
# installed) first, so that CPack's preinstall step does not build the tests and benchmarks of
# `all`.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# The date the installed files carry (the man page's date, the Debian changelog's entry, the
# package's file times): SOURCE_DATE_EPOCH when set, else the time of the checked-out commit, so
# that the same commit builds the same package.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(pak_source_date "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    OUTPUT_VARIABLE pak_source_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_status)
  if(NOT git_status EQUAL 0 OR NOT pak_source_date MATCHES "^[0-9]+$")
    # Not a git checkout (a source archive): its files' newest time is not reliable either.
    set(pak_source_date 0)
  endif()
endif()

set(pak_docs_dir "${CMAKE_BINARY_DIR}/docs")
set(pak_manpage "${pak_docs_dir}/pak-slicer.1.gz")
# The completions of bash, zsh and fish, written together from one reading of --help.
set(pak_completion "${pak_docs_dir}/pak-slicer.bash")
set(pak_completion_zsh "${pak_docs_dir}/_pak-slicer")
set(pak_completion_fish "${pak_docs_dir}/pak-slicer.fish")
# The page names installed files under the prefix: written for the configured prefix at build
# time (for the tests), and again at install time for the prefix really installed into
# (`cmake --install --prefix`, the package's /usr).
add_custom_command(
  OUTPUT "${pak_manpage}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${pak_docs_dir}"
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${pak_source_date}
          "${CMAKE_SOURCE_DIR}/scripts/make-manpage.sh" $<TARGET_FILE:pak-slicer> "${pak_manpage}"
          "${CMAKE_SOURCE_DIR}/README.md" "${CMAKE_INSTALL_PREFIX}"
  DEPENDS pak-slicer "${CMAKE_SOURCE_DIR}/scripts/make-manpage.sh" "${CMAKE_SOURCE_DIR}/README.md"
  COMMENT "Writing the man page from pak-slicer --help"
  VERBATIM)
add_custom_command(
  OUTPUT "${pak_completion}" "${pak_completion_zsh}" "${pak_completion_fish}"
  COMMAND "${CMAKE_SOURCE_DIR}/scripts/make-completion.sh" $<TARGET_FILE:pak-slicer> "${pak_docs_dir}"
  DEPENDS pak-slicer "${CMAKE_SOURCE_DIR}/scripts/make-completion.sh"
  COMMENT "Writing the bash, zsh and fish completions from pak-slicer --help"
  VERBATIM)
# The Debian revision: the package is made apart from the sources (a non-native package, whose
# changelog is changelog.Debian.gz), the first packaging of each version.
set(pak_debian_revision 1)
# The package's maintainer: the Debian changelog's signature and the package's Maintainer field.
set(pak_maintainer "the pak-slicer developers <pak-slicer@maintainers.invalid>")
# The Debian changelog, compressed as Debian policy asks (gzip -9n: no name or time inside).
set(pak_changelog "${pak_docs_dir}/changelog.Debian")
set(ENV{SOURCE_DATE_EPOCH} ${pak_source_date})
string(TIMESTAMP pak_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
unset(ENV{SOURCE_DATE_EPOCH})
configure_file("${CMAKE_SOURCE_DIR}/packaging/changelog.Debian.in" "${pak_changelog}" @ONLY)
# The project's own CHANGELOG.md is the upstream changelog, which Debian names changelog.gz.
set(pak_upstream_changelog "${pak_docs_dir}/changelog")
configure_file("${CMAKE_SOURCE_DIR}/CHANGELOG.md" "${pak_upstream_changelog}" COPYONLY)
add_custom_command(
  OUTPUT "${pak_changelog}.gz" "${pak_upstream_changelog}.gz"
  COMMAND gzip -9nkf "${pak_changelog}" "${pak_upstream_changelog}"
  DEPENDS "${pak_changelog}" "${pak_upstream_changelog}"
  COMMENT "Compressing the changelogs"
  VERBATIM)
# Part of the default build, so that an install after `make build` finds them.
add_custom_target(pak_docs ALL
  DEPENDS "${pak_manpage}" "${pak_completion}" "${pak_completion_zsh}" "${pak_completion_fish}"
          "${pak_changelog}.gz" "${pak_upstream_changelog}.gz")
# Everything installed: what make install and make deb build.
add_custom_target(pak_installed DEPENDS pak-slicer pak_docs)

install(TARGETS pak-slicer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (make install, the package) also drops the compiler's identification
# (.comment) and the .note section, which strip keeps and nothing at run time reads.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pak-slicer\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
set(pak_installed_manpage "${pak_docs_dir}/installed/pak-slicer.1.gz")
install(CODE "
  file(MAKE_DIRECTORY \"${pak_docs_dir}/installed\")
  execute_process(
    COMMAND \"${CMAKE_COMMAND}\" -E env SOURCE_DATE_EPOCH=${pak_source_date}
            \"${CMAKE_SOURCE_DIR}/scripts/make-manpage.sh\" \"$<TARGET_FILE:pak-slicer>\"
            \"${pak_installed_manpage}\" \"${CMAKE_SOURCE_DIR}/README.md\" \"\${CMAKE_INSTALL_PREFIX}\"
    RESULT_VARIABLE pak_manpage_status)
  if(NOT pak_manpage_status EQUAL 0)
    message(FATAL_ERROR \"writing the man page for \${CMAKE_INSTALL_PREFIX} failed\")
  endif()")
install(FILES "${pak_installed_manpage}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${pak_completion}" DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME pak-slicer)
install(FILES "${pak_completion_zsh}" DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES "${pak_completion_fish}" DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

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

# The package's name, not the CMake project's (pak_slicer), names its documentation folder. The
# docs keep the source tree's layout, so that the README's links to docs/ and bench/ resolve
# (CHANGELOG.md is there as changelog.gz, Debian's name); the nginx configuration of serving.md
# sits beside them.
set(pak_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/pak-slicer)
install(FILES "${CMAKE_SOURCE_DIR}/README.md" "${CMAKE_SOURCE_DIR}/clients/web/nginx-bake.conf"
  "${pak_changelog}.gz" "${pak_upstream_changelog}.gz"
  DESTINATION ${pak_doc_dir})
install(DIRECTORY "${CMAKE_SOURCE_DIR}/docs/" DESTINATION ${pak_doc_dir}/docs
  FILES_MATCHING PATTERN "*.md")
install(FILES "${CMAKE_SOURCE_DIR}/bench/README.md" DESTINATION ${pak_doc_dir}/bench)
# Debian keeps the license of a package as its copyright file.
install(FILES "${CMAKE_SOURCE_DIR}/LICENSE" DESTINATION ${pak_doc_dir} RENAME copyright)
# lintian's tags that do not apply to this package, each with its reason in the file.
install(FILES "${CMAKE_SOURCE_DIR}/packaging/lintian-overrides"
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME pak-slicer)

# The Debian package (make deb): library dependencies from dpkg-shlibdeps, the binary stripped.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pak-slicer)
set(CPACK_PACKAGE_VENDOR "the pak-slicer developers")
set(CPACK_PACKAGE_CONTACT "${pak_maintainer}")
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
set(CPACK_DEBIAN_PACKAGE_RELEASE ${pak_debian_revision})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx-light | httpd")
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/packages")
# The package's file times: the same date as its contents.
set(pak_cpack_config "${CMAKE_BINARY_DIR}/PakCPackConfig.cmake")
file(WRITE "${pak_cpack_config}"
  "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${pak_source_date})\nendif()\n")
set(CPACK_PROJECT_CONFIG_FILE "${pak_cpack_config}")
include(CPack)
