# Part of `cmake --install` (cmake/dist-info.cmake installs it last): writes the dist-info's
# RECORD from the files as installed, each with its SHA-256 (unpadded URL-safe base64) and
# size, RECORD itself with neither; the lines sorted, as a wheel's need not be, so that two
# installs give the same bytes. Set before it runs: zembric_record_dir (absolute, DESTDIR
# included), zembric_record_files and zembric_record_self (paths relative to it).

# The project's policies: the install script that includes this one sets none.
cmake_policy(VERSION 3.25)

# The 256-bit digest, 32 bytes: ten groups of three bytes make four characters each, the last
# two bytes (padded with two zero bits to 18) make three.
function(zembric_record_hash file out)
  file(SHA256 "${file}" hex)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
  set(encoded "")
  foreach(start RANGE 0 63 6)
    if(start LESS 60)
      string(SUBSTRING "${hex}" ${start} 6 group)
      math(EXPR value "0x${group}")
      set(shifts 18 12 6 0)
    else()
      string(SUBSTRING "${hex}" ${start} 4 group)
      math(EXPR value "0x${group} << 2")
      set(shifts 12 6 0)
    endif()
    foreach(shift IN LISTS shifts)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 char)
      string(APPEND encoded "${char}")
    endforeach()
  endforeach()
  set(${out} "sha256=${encoded}" PARENT_SCOPE)
endfunction()

set(zembric_record_lines "")
foreach(path IN LISTS zembric_record_files)
  set(file "${zembric_record_dir}/${path}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "RECORD: ${file} was not installed")
  endif()
  zembric_record_hash("${file}" hash)
  file(SIZE "${file}" size)
  list(APPEND zembric_record_lines "${path},${hash},${size}")
endforeach()
list(APPEND zembric_record_lines "${zembric_record_self},,")
list(SORT zembric_record_lines)
list(JOIN zembric_record_lines "\n" zembric_record_text)
message(STATUS "Installing: ${zembric_record_dir}/${zembric_record_self}")
file(WRITE "${zembric_record_dir}/${zembric_record_self}" "${zembric_record_text}\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${zembric_record_dir}/${zembric_record_self}")
