# Run by the version_consistency test: the version set in project(VERSION) is the one the browser
# reader's package and the docs spell. The programs print it from the generated common/version.hpp;
# these files are written by hand, so this check holds them equal.
# Usage: cmake -DVERSION=<version> -DSOURCE=<source folder> -P check_version.cmake
set(problems "")

# The browser reader's package and its lockfile (the lockfile repeats the package's version).
foreach(file package.json package-lock.json)
  file(READ "${SOURCE}/clients/web/${file}" json)
  string(JSON found GET "${json}" version)
  if(NOT found STREQUAL VERSION)
    list(APPEND problems "clients/web/${file}: version ${found}")
  endif()
endforeach()
file(READ "${SOURCE}/clients/web/package-lock.json" json)
string(JSON found GET "${json}" packages "" version)
if(NOT found STREQUAL VERSION)
  list(APPEND problems "clients/web/package-lock.json: packages[\"\"].version ${found}")
endif()

# The docs: every version line of the programs and every package file name.
file(GLOB docs "${SOURCE}/README.md" "${SOURCE}/docs/*.md")
set(pattern "(quillfen-tools |pak-worldgen |pak-slicer_)[0-9]+\\.[0-9]+\\.[0-9]+")
set(seen 0)
foreach(doc ${docs})
  file(READ "${doc}" text)
  string(REGEX MATCHALL "${pattern}" mentions "${text}")
  file(RELATIVE_PATH name "${SOURCE}" "${doc}")
  foreach(mention ${mentions})
    math(EXPR seen "${seen} + 1")
    string(REGEX REPLACE "^[^0-9]+" "" found "${mention}")
    if(NOT found STREQUAL VERSION)
      list(APPEND problems "${name}: '${mention}'")
    endif()
  endforeach()
endforeach()
# docs/command-line.md shows the --version line, docs/install.md the package's file name.
if(seen LESS 2)
  list(APPEND problems "the docs name the version ${seen} times, expected at least 2 (the pattern no longer matches them?)")
endif()

if(problems)
  list(JOIN problems "\n  " lines)
  message(FATAL_ERROR "not version ${VERSION} (set in the top-level CMakeLists.txt):\n  ${lines}")
endif()
message(STATUS "version ${VERSION}: package.json, its lockfile and ${seen} mentions in the docs agree")
