# A room is a folder of src/ built as its own static library. It names the
# rooms it includes from, and links them PRIVATE; the build checks every
# include of its files against that list (check_room_includes.cmake), so an
# include that climbs out of the room, or reaches a room it does not name,
# fails the build.
#
#   vesk_room(<target> ROOM <name> DIRS <dir>... DEPENDS <target>... SOURCES <file>...)
#
# ROOM is the include path's folders ("common/store"); DIRS are the folders
# whose files are checked (relative to src/); DEPENDS are other rooms'
# targets.
function(vesk_room target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ROOM" "DIRS;DEPENDS;SOURCES")
  add_library(${target} STATIC ${arg_SOURCES})
  # vesk_settings: the include root and what every room compiles with.
  target_link_libraries(${target} PUBLIC vesk_settings PRIVATE ${arg_DEPENDS})
  set_property(TARGET ${target} PROPERTY VESK_ROOM ${arg_ROOM})

  set(allowed ${arg_ROOM})
  foreach(dependency IN LISTS arg_DEPENDS)
    get_target_property(room ${dependency} VESK_ROOM)
    list(APPEND allowed ${room})
  endforeach()
  set(dirs "")
  set(checked "")
  foreach(dir IN LISTS arg_DIRS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
    file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND checked ${files})
  endforeach()
  list(JOIN dirs "|" dirs)
  list(JOIN allowed "|" allowed)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes-checked)
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_room_includes.cmake)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOM=${arg_ROOM} "-DDIRS=${dirs}" "-DALLOWED=${allowed}" -DSTAMP=${stamp} -P ${script}
    DEPENDS ${checked} ${script}
    COMMENT "Checking the includes of ${arg_ROOM}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()
