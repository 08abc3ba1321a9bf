# What `cmake --install` puts into a prefix: the program, the desktop entry
# that lists it among the desktop's applications and makes it the handler of
# "murmelo://" links, and its icon in the hicolor theme, where desktops look.
#
# The program writes the same entry and icon into the user's own data folder
# at every start (main.cpp: UrlSchemeHandler::install), so a build that is run
# without being installed is found too; that copy names the program it was
# started from. The entry installed here names the installed program: it is
# written at install time, from the prefix given then (`--prefix` may differ
# from the configured one), and goes below DESTDIR when that is set.
include(GNUInstallDirs)

install(TARGETS murmelo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/murmelo.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(CODE "
set(MURMELO_INSTALL_BINDIR [==[${CMAKE_INSTALL_BINDIR}]==])
set(MURMELO_INSTALL_APPLICATIONSDIR [==[${CMAKE_INSTALL_DATADIR}/applications]==])
include([==[${CMAKE_CURRENT_LIST_DIR}/InstallDesktopEntry.cmake]==])
")
