# Fails when a source file of a product folder includes a header of a folder
# above it. Ranks: platform/unix 0, common 1, api and recovery 2 (side by
# side, neither includes the other), updater 3, app 4. Between common and
# platform/unix the includes go the other way: common's headers declare the
# operating-system services (files, time, threads, stream back ends,
# discovery sockets, the diagnostic log) that platform/unix implements, so
# platform/unix includes them, and common includes no header of
# platform/unix at all. That platform/unix calls nothing of common is what
# the link check of updater_platform shows.
# A folder's sub-folders belong to it (updater/store and updater/server are
# updater): files are gathered recursively and a header counts by the first
# part of its path.
# Run as: cmake -DSOURCE_DIR=<tree> -P check_includes.cmake
set(folders platform/unix common api recovery updater app)
set(rank_platform/unix 0)
set(rank_common 1)
set(rank_api 2)
set(rank_recovery 2)
set(rank_updater 3)
set(rank_app 4)

set(faults "")
foreach(folder ${folders})
  file(GLOB_RECURSE files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
      foreach(target ${folders})
        if(header MATCHES "^${target}/")
          if((rank_${target} GREATER rank_${folder}
              OR (rank_${target} EQUAL rank_${folder} AND NOT target STREQUAL folder))
             AND NOT (folder STREQUAL "platform/unix" AND target STREQUAL "common")
             OR (folder STREQUAL "common" AND target STREQUAL "platform/unix"))
            file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
            string(APPEND faults "  ${rel} includes ${header}\n")
          endif()
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "includes from a lower layer into a higher one:\n${faults}")
endif()
