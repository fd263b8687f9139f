# Writes qvhub's systemd units with ExecStart naming the installed qvhub of this prefix.
# Set by the install code before it: QV_UNIT_SOURCES (the templates' folder), QV_UNIT_STAGING (a
# folder of the build to write them in first), QV_UNIT_DIR (absolute, or under the prefix) and
# QV_INSTALL_BINDIR.
if(IS_ABSOLUTE "${QV_INSTALL_BINDIR}")
  set(QVHUB "${QV_INSTALL_BINDIR}/qvhub")
else()
  set(QVHUB "${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_BINDIR}/qvhub")
endif()
if(IS_ABSOLUTE "${QV_UNIT_DIR}")
  set(unit_dir "${QV_UNIT_DIR}")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/${QV_UNIT_DIR}")
endif()
string(RANDOM LENGTH 12 unique)
set(staging "${QV_UNIT_STAGING}/qvhub-units-${unique}")  # one per install run
foreach(unit qvhub-server.service qvhub-client@.service)
  configure_file("${QV_UNIT_SOURCES}/${unit}.in" "${staging}/${unit}" @ONLY)
  file(INSTALL "${staging}/${unit}" DESTINATION "${unit_dir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
file(REMOVE_RECURSE "${staging}")
