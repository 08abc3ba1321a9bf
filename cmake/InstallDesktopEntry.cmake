# Writes share/applications/murmelo.desktop into the prefix being installed
# (run by `cmake --install` through MurmeloInstall.cmake, which sets
# MURMELO_INSTALL_BINDIR and MURMELO_INSTALL_APPLICATIONSDIR, relative to the
# prefix or absolute). Its text is the one the program writes for itself at
# start (src/Platform/Desktop/UrlSchemeHandler.cpp), for the installed program.

# A folder of the install: absolute as given, or below the prefix.
function(murmelo_install_folder folder out)
  if(IS_ABSOLUTE "${folder}")
    set(${out} "${folder}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${folder}" PARENT_SCOPE)
  endif()
endfunction()

# The program path as one argument of an Exec line: quoted when it holds a
# reserved character, with the characters the format escapes inside quotes
# escaped, "%" doubled so that it is never read as a field code, and every
# backslash written twice once more, as a key value needs.
function(murmelo_exec_argument path out)
  set(text "${path}")
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "`" "\\`" text "${text}")
  string(REPLACE "$" "\\$" text "${text}")
  string(REPLACE "%" "%%" text "${text}")
  string(REPLACE "\\" "\\\\" text "${text}")
  if(path MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
    set(text "\"${text}\"")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

murmelo_install_folder("${MURMELO_INSTALL_BINDIR}" bindir)
murmelo_install_folder("${MURMELO_INSTALL_APPLICATIONSDIR}" applications)
murmelo_exec_argument("${bindir}/murmelo" exec)

set(entry "$ENV{DESTDIR}${applications}/murmelo.desktop")
message(STATUS "Installing: ${entry}")
file(WRITE "${entry}" "[Desktop Entry]
Type=Application
Name=Murmelo
Comment=Dictation and meeting transcription
Exec=${exec} %u
Icon=murmelo
Terminal=false
Categories=Utility;
MimeType=x-scheme-handler/murmelo;
")
file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
