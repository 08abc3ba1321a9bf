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
  murmelo_unity_build(${name})
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}"
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()

# murmelo_unity_build(<target>)
# Compiles the target's .cpp files in batches ("unity" files that include up to
# MURMELO_UNITY_BATCH_SIZE of them): the shared headers are parsed once per
# batch instead of once per file, which more than halves a cold build.
#
# The batch files are written here rather than by CMake's UNITY_BUILD because
# CMake includes the sources by absolute path; these include them by a path
# relative to the batch file, so that two clones in different folders share
# their compiler cache (ccache with CCACHE_BASEDIR) and __FILE__ stays relative.
#
# Files of one batch share one translation unit, so two files that both define
# a helper of the same name at file scope (in an anonymous namespace, static,
# a `using` alias, a macro) must not meet: each file's file-scope names are
# read with a simple pattern (declarations that start in the first column) and
# a file goes into the first batch that has room and none of its names. Files
# that include the X11 headers (whose macros None, Status, Bool, ... break
# later code) and files marked SKIP_UNITY_BUILD_INCLUSION are compiled alone.
function(murmelo_unity_build target)
  if(NOT MURMELO_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(unity_dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/Batches)
  set(identifier "[A-Za-z_][A-Za-z0-9_]*")
  set(group_count 0)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(file ${source} ABSOLUTE BASE_DIR ${source_dir})
    get_source_file_property(skip ${file} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated ${file} GENERATED)
    if(skip OR generated)
      continue()
    endif()
    file(STRINGS ${file} lines REGEX "^([A-Za-z_]|#define |#include <X11/|#include \".*X11ErrorTrap\\.h\")")
    set(names "")
    set(standalone OFF)
    foreach(line IN LISTS lines)
      if(line MATCHES "^#include")
        set(standalone ON)
        break()
      elseif(line MATCHES "^#define (${identifier})")
        list(APPEND names "#${CMAKE_MATCH_1}")
      elseif(line MATCHES "^(template ?<[^>]*> ?)?(class|struct|union|enum class|enum struct|enum) (${identifier})")
        set(name ${CMAKE_MATCH_3})
        # Not a forward declaration.
        if(NOT line MATCHES "^[^{]*;$")
          list(APPEND names ${name})
        endif()
      elseif(line MATCHES "^(MATCHER|MATCHER_P[0-9]*|ACTION|ACTION_P[0-9]*)\\((${identifier})")
        list(APPEND names ${CMAKE_MATCH_2})
      elseif(line MATCHES "^using (${identifier}) ?=")
        list(APPEND names ${CMAKE_MATCH_1})
      elseif(line MATCHES "^using [A-Za-z0-9_:]*::(${identifier}) ?;")
        list(APPEND names ${CMAKE_MATCH_1})
      elseif(line MATCHES "^(namespace|using|return|template|extern|friend|typedef) ")
      elseif(line MATCHES "^[A-Za-z_][A-Za-z0-9_:<>,*& ]*[ *&](${identifier})( ?\\(| ?=| ?\\{|;|\\[)")
        if(NOT CMAKE_MATCH_1 STREQUAL "operator")
          list(APPEND names ${CMAKE_MATCH_1})
        endif()
      endif()
    endforeach()
    if(standalone)
      continue()
    endif()
    list(REMOVE_DUPLICATES names)
    # The first batch with room and no name in common.
    set(chosen "")
    if(group_count GREATER 0)
      math(EXPR last "${group_count} - 1")
      foreach(index RANGE ${last})
        list(LENGTH group_${index}_files size)
        if(size GREATER_EQUAL MURMELO_UNITY_BATCH_SIZE)
          continue()
        endif()
        set(clash OFF)
        foreach(name IN LISTS names)
          if(name IN_LIST group_${index}_names)
            set(clash ON)
            break()
          endif()
        endforeach()
        if(NOT clash)
          set(chosen ${index})
          break()
        endif()
      endforeach()
    endif()
    if(chosen STREQUAL "")
      set(chosen ${group_count})
      math(EXPR group_count "${group_count} + 1")
      set(group_${chosen}_files "")
      set(group_${chosen}_names "")
    endif()
    list(APPEND group_${chosen}_files ${file})
    list(APPEND group_${chosen}_names ${names})
  endforeach()
  if(group_count EQUAL 0)
    return()
  endif()
  math(EXPR last "${group_count} - 1")
  set(batches "")
  foreach(index RANGE ${last})
    list(LENGTH group_${index}_files size)
    if(size LESS 2)
      continue()
    endif()
    set(content "// Generated by murmelo_unity_build() in cmake/MurmeloTargets.cmake.\n")
    # g++ gives -Wsubobject-linkage (a class with linkage holding a type of an
    # anonymous namespace, or a lambda, as a coroutine frame does) only outside
    # the main file: the types of a .cpp meet no other translation unit. Here
    # every .cpp is an included file, so its own types would be reported as
    # though a header defined them. The warning is left out over each .cpp's
    # own code only, as when the file is compiled alone: the headers it starts
    # with are included first, outside that stretch, and keep the warning.
    foreach(file IN LISTS group_${index}_files)
      get_filename_component(file_dir ${file} DIRECTORY)
      # The leading #include lines, up to the first other line in the first
      # column (a generated .moc file is included after the code it is for).
      file(STRINGS ${file} lines REGEX "^[^ \t/]")
      foreach(line IN LISTS lines)
        if(line MATCHES "^#include <[^>]+>")
          string(APPEND content "${CMAKE_MATCH_0}\n")
        elseif(line MATCHES "^#include \"([^\"]+)\"")
          set(header ${CMAKE_MATCH_1})
          if(header MATCHES "\\.moc$|^moc_")
            break()
          endif()
          # A header found beside the .cpp is named by its path from here.
          if(EXISTS ${file_dir}/${header})
            file(RELATIVE_PATH header ${unity_dir} ${file_dir}/${header})
          endif()
          string(APPEND content "#include \"${header}\"\n")
        else()
          break()
        endif()
      endforeach()
      file(RELATIVE_PATH relative ${unity_dir} ${file})
      string(APPEND content
        "#if defined(__GNUC__) && !defined(__clang__)\n"
        "#pragma GCC diagnostic push\n"
        "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"\n"
        "#endif\n"
        "#include \"${relative}\"\n"
        "#if defined(__GNUC__) && !defined(__clang__)\n"
        "#pragma GCC diagnostic pop\n"
        "#endif\n")
    endforeach()
    set(batch ${unity_dir}/batch_${index}.cpp)
    # Rewritten only when the content changes, so configuring again rebuilds nothing.
    file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
    set_source_files_properties(${group_${index}_files} PROPERTIES HEADER_FILE_ONLY ON)
    list(APPEND batches ${batch})
  endforeach()
  target_sources(${target} PRIVATE ${batches})
endfunction()
