# Installs the build into scratch prefixes and checks what lands there:
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<source> -DWORK_DIR=<scratch> -P check-install.cmake
# Each case installs with `cmake --install`, HOME and the XDG folders pointed
# into the scratch folder, and checks that the prefix holds exactly the
# program, its desktop entry and its icon, that the entry starts the installed
# program, that the program there runs, and that nothing else was written
# anywhere in the scratch folder. The entries are checked with
# desktop-file-validate where it is installed.
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(failures 0)
macro(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/home")
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
file(READ "${SOURCE_DIR}/resources/icons/murmelo.svg" bundledIcon HEX)
file(STRINGS "${SOURCE_DIR}/CMakeLists.txt" projectLine REGEX "^project\\(Murmelo VERSION ")
string(REGEX REPLACE ".*VERSION ([0-9.]+).*" "\\1" version "${projectLine}")

# case: <name> <prefix> <DESTDIR or ""> <expected Exec value>
function(check_case name prefix destdir expectedExec)
  set(root "${destdir}${prefix}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${destdir}" "HOME=${WORK_DIR}/home"
      "XDG_DATA_HOME=${WORK_DIR}/home/.local/share" "XDG_CONFIG_HOME=${WORK_DIR}/home/.config"
      ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    fail("${name}: cmake --install failed (${result}):\n${output}")
    set(failures ${failures} PARENT_SCOPE)
    return()
  endif()

  # Exactly these files, below the prefix.
  set(expected
    "${root}/bin/murmelo"
    "${root}/share/applications/murmelo.desktop"
    "${root}/share/icons/hicolor/scalable/apps/murmelo.svg")
  set(scope "${root}")
  if(destdir)
    set(scope "${destdir}")
  endif()
  file(GLOB_RECURSE found LIST_DIRECTORIES false "${scope}/*")
  list(SORT found)
  list(SORT expected)
  if(NOT found STREQUAL expected)
    fail("${name}: installed files\n  ${found}\nexpected\n  ${expected}")
  endif()

  set(entryPath "${root}/share/applications/murmelo.desktop")
  if(EXISTS "${entryPath}")
    file(READ "${entryPath}" entry)
    set(expectedEntry "[Desktop Entry]
Type=Application
Name=Murmelo
Comment=Dictation and meeting transcription
Exec=${expectedExec}
Icon=murmelo
Terminal=false
Categories=Utility;
MimeType=x-scheme-handler/murmelo;
")
    if(NOT entry STREQUAL expectedEntry)
      fail("${name}: the desktop entry reads\n${entry}\nexpected\n${expectedEntry}")
    endif()
    if(DESKTOP_FILE_VALIDATE)
      execute_process(COMMAND ${DESKTOP_FILE_VALIDATE} "${entryPath}"
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
      if(NOT result EQUAL 0 OR NOT output STREQUAL "")
        fail("${name}: desktop-file-validate: ${output}")
      endif()
    endif()
  endif()

  file(READ "${root}/share/icons/hicolor/scalable/apps/murmelo.svg" icon HEX)
  if(NOT icon STREQUAL bundledIcon)
    fail("${name}: the installed icon is not the bundled one")
  endif()

  execute_process(COMMAND "${root}/bin/murmelo" --version
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0 OR NOT output MATCHES "^Murmelo ${version}")
    fail("${name}: the installed program does not run (${result}): ${output}")
  endif()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

check_case(plain "${WORK_DIR}/prefix" "" "${WORK_DIR}/prefix/bin/murmelo %u")
# A prefix with a blank: the program's path is one quoted argument.
check_case(blank "${WORK_DIR}/my apps" "" "\"${WORK_DIR}/my apps/bin/murmelo\" %u")
# Staged for a package: the files go below DESTDIR, the entry names the prefix.
check_case(staged "/opt/murmelo" "${WORK_DIR}/stage" "/opt/murmelo/bin/murmelo %u")

file(GLOB_RECURSE homeFiles LIST_DIRECTORIES false "${WORK_DIR}/home/*")
if(homeFiles)
  fail("the install wrote into the home folder: ${homeFiles}")
endif()
file(GLOB top RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")
list(SORT top)
if(NOT top STREQUAL "home;my apps;prefix;stage")
  fail("the install wrote outside its prefixes: ${top}")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} install check(s) failed")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "Install checks passed")
