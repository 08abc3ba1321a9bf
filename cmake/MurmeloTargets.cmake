# Shared precompiled header for every target that links the core library.
set(MURMELO_PCH_HEADERS
  <QtCore/QObject>
  <QtCore/QString>
  <QtCore/QByteArray>
  <QtCore/QJsonObject>
  <QtCore/QJsonDocument>
  <QtCore/QJsonArray>
  <QtCore/QVariant>
  <QtCore/QDateTime>
  <QtCore/QPointer>
  <QtCore/QTimer>
  <memory>
  <functional>
  <optional>
  <vector>
  <string>
)

# murmelo_add_test_executable(<name> LABELS <labels...> SOURCES <files...>)
function(murmelo_add_test_executable name)
  cmake_parse_arguments(ARG "" "" "LABELS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE murmelo_core murmelo_test_support GTest::gtest GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM murmelo_core)
  target_compile_definitions(${name} PRIVATE MURMELO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}"
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()
