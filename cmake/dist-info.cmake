# The package's metadata from pyproject.toml, its one source: the version for project(), and
# for `cmake --install` a zembric-VERSION.dist-info beside the module (METADATA, INSTALLER,
# the licence, RECORD), so that importlib.metadata, `pip show` and `pip uninstall` know a
# staged package as they know one pip installed from the wheel.
#
# pyproject.toml is read with regular expressions, not a TOML parser: its [project] table
# holds single-line strings, arrays of strings and whole-line comments. A key not known here
# stops the configuration instead of going missing from METADATA, and tests/test_release.py
# holds that the METADATA written here is the one the wheel's build backend writes.

# The project's policies, whoever includes this: a script run by `cmake -P` has none set, and
# CMake then reads if(... IN_LIST ...) as an error. The functions below keep the policies in
# force where they are defined.
cmake_policy(VERSION 3.25)

# zembric_read_pyproject(FILE): sets, in the caller's scope, zembric_dist_name,
# zembric_dist_version, zembric_dist_metadata (METADATA's text) and zembric_license_files
# (paths relative to FILE's directory).
function(zembric_read_pyproject file)
  get_filename_component(top "${file}" DIRECTORY)
  file(READ "${file}" text)
  if(NOT text MATCHES "(^|\n)\\[project\\][ \t]*\n")
    message(FATAL_ERROR "${file} has no [project] table")
  endif()
  if(text MATCHES "(^|\n)\\[+project\\.")
    message(FATAL_ERROR "${file}: a [project.*] table sets metadata that cmake/dist-info.cmake "
                        "does not write")
  endif()
  string(REGEX REPLACE ".*(^|\n)\\[project\\][ \t]*\n" "\n" body "${text}")
  string(FIND "${body}" "\n[" end)
  if(end GREATER -1)
    string(SUBSTRING "${body}" 0 ${end} body)
  endif()
  string(REGEX REPLACE "\n[ \t]*#[^\n]*" "" body "${body}")
  if(body MATCHES "[\\;]")
    message(FATAL_ERROR "${file}: [project] holds a backslash or a semicolon, which "
                        "cmake/dist-info.cmake does not read")
  endif()

  set(known name version description readme requires-python license license-files classifiers)
  string(REGEX MATCHALL "\n[A-Za-z0-9_.-]+[ \t]*=" keys "${body}")
  foreach(key IN LISTS keys)
    string(REGEX REPLACE "[\n \t=]" "" key "${key}")
    if(NOT key IN_LIST known)
      message(FATAL_ERROR "${file}: [project] sets '${key}', which the staged install's METADATA "
                          "would leave out: teach cmake/dist-info.cmake to write it")
    endif()
    if(body MATCHES "\n${key}[ \t]*=[ \t]*\"([^\"\n]*)\"[ \t]*(\n|$)")
      set(value_${key} "${CMAKE_MATCH_1}")
    elseif(body MATCHES "\n${key}[ \t]*=[ \t]*\\[(([ \t\n,]*\"[^\"\n]*\")*[ \t\n,]*)\\]")
      string(REGEX MATCHALL "\"[^\"\n]*\"" items "${CMAKE_MATCH_1}")
      list(TRANSFORM items REPLACE "^\"(.*)\"$" "\\1")
      set(value_${key} "${items}")
    else()
      message(FATAL_ERROR "${file}: [project] '${key}' is neither a string nor an array of strings")
    endif()
  endforeach()
  foreach(key IN ITEMS name version)
    if(NOT DEFINED value_${key})
      message(FATAL_ERROR "${file}: [project] has no ${key}")
    endif()
  endforeach()

  # Headers in the order of the wheel's METADATA (Metadata-Version 2.4).
  set(m "Metadata-Version: 2.4\nName: ${value_name}\nVersion: ${value_version}\n")
  if(DEFINED value_description)
    string(APPEND m "Summary: ${value_description}\n")
  endif()
  if(DEFINED value_license)
    string(APPEND m "License-Expression: ${value_license}\n")
  endif()
  foreach(item IN LISTS value_license-files)
    if(item MATCHES "[][*?]" OR NOT EXISTS "${top}/${item}")
      message(FATAL_ERROR "${file}: license-files names '${item}', which is not a file "
                          "(patterns are not read here)")
    endif()
    string(APPEND m "License-File: ${item}\n")
  endforeach()
  foreach(item IN LISTS value_classifiers)
    string(APPEND m "Classifier: ${item}\n")
  endforeach()
  if(DEFINED value_requires-python)
    # As `packaging` prints a specifier set: blanks dropped, the clauses sorted.
    string(REGEX REPLACE "[ \t]" "" specifiers "${value_requires-python}")
    string(REPLACE "," ";" specifiers "${specifiers}")
    list(SORT specifiers)
    list(JOIN specifiers "," specifiers)
    string(APPEND m "Requires-Python: ${specifiers}\n")
  endif()
  if(DEFINED value_readme)
    if(value_readme MATCHES "\\.md$")
      set(type text/markdown)
    elseif(value_readme MATCHES "\\.rst$")
      set(type text/x-rst)
    else()
      set(type text/plain)
    endif()
    file(READ "${top}/${value_readme}" readme)
    string(APPEND m "Description-Content-Type: ${type}\n\n${readme}")
  endif()

  # The directory's name: the project's name normalized, as installers write it.
  string(TOLOWER "${value_name}" name)
  string(REGEX REPLACE "[-_.]+" "_" name "${name}")
  set(zembric_dist_name "${name}" PARENT_SCOPE)
  set(zembric_dist_version "${value_version}" PARENT_SCOPE)
  set(zembric_dist_metadata "${m}" PARENT_SCOPE)
  set(zembric_license_files "${value_license-files}" PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  if(DEFINED value_readme)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${top}/${value_readme}")
  endif()
endfunction()

# zembric_install_dist_info(DIR COMPONENT FILE...): installs the dist-info into DIR (as an
# install DESTINATION: relative to the prefix, or absolute), whose RECORD lists FILE... (paths
# relative to DIR, installed before) and the dist-info's own files. Call it after every other
# install rule of DIR: RECORD is written from the files as installed, the module stripped.
function(zembric_install_dist_info dir component)
  set(info "${zembric_dist_name}-${zembric_dist_version}.dist-info")
  set(staged "${CMAKE_BINARY_DIR}/dist-info/${info}")
  file(MAKE_DIRECTORY "${staged}")
  file(WRITE "${staged}.new/METADATA" "${zembric_dist_metadata}")
  file(COPY_FILE "${staged}.new/METADATA" "${staged}/METADATA" ONLY_IF_DIFFERENT)
  file(WRITE "${staged}.new/INSTALLER" "cmake\n")
  file(COPY_FILE "${staged}.new/INSTALLER" "${staged}/INSTALLER" ONLY_IF_DIFFERENT)
  file(REMOVE_RECURSE "${staged}.new")

  install(FILES "${staged}/METADATA" "${staged}/INSTALLER" DESTINATION "${dir}/${info}"
          COMPONENT ${component})
  set(files ${ARGN} "${info}/METADATA" "${info}/INSTALLER")
  foreach(license IN LISTS zembric_license_files)
    get_filename_component(subdir "${license}" DIRECTORY)
    install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/${license}" DESTINATION "${dir}/${info}/licenses/${subdir}"
            COMPONENT ${component})
    list(APPEND files "${info}/licenses/${license}")
  endforeach()
  if(IS_ABSOLUTE "${dir}")
    set(where "\$ENV{DESTDIR}${dir}")
  else()
    set(where "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  install(CODE "set(zembric_record_dir \"${where}\")
set(zembric_record_files \"${files}\")
set(zembric_record_self \"${info}/RECORD\")" COMPONENT ${component})
  install(SCRIPT "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/dist-info-record.cmake" COMPONENT ${component})
endfunction()
