# Fails when a file of a room includes a header of a room it does not depend
# on. Run at build time by vesk_room (rooms.cmake) with:
#   ROOM     the room's name, for the message
#   DIRS     its directories, separated by "|"
#   ALLOWED  the rooms it may include, itself among them, separated by "|"
#   STAMP    the file to touch when every include is allowed
# A room is named by the include path's folders below src/: "platform",
# "common/store", "vesk/alarms".
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" dirs "${DIRS}")
string(REPLACE "|" ";" allowed "${ALLOWED}")
set(faults "")
foreach(dir IN LISTS dirs)
  file(GLOB files "${dir}/*.h" "${dir}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
      if(header MATCHES "^(common|vesk)/([a-z_]+)/")
        set(room "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
      elseif(header MATCHES "^(platform|common|vesk)/")
        # A header straight under common/ or vesk/ belongs to no room.
        set(room "${CMAKE_MATCH_1}")
      else()
        continue()
      endif()
      if(NOT room IN_LIST allowed)
        string(APPEND faults "\n  ${file}: includes ${header}, but ${ROOM} does not depend on ${room}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "An include climbs out of its room:${faults}")
endif()
file(TOUCH "${STAMP}")
