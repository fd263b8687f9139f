# Writes qvhub's systemd units with ExecStart naming the installed qvhub of this prefix.
# Set by the install code before it: QV_UNIT_SOURCES (the templates' folder), QV_UNIT_STAGING (a
# folder of the build to write them in first) and QV_INSTALL_BINDIR.
if(IS_ABSOLUTE "${QV_INSTALL_BINDIR}")
  set(QVHUB "${QV_INSTALL_BINDIR}/qvhub")
else()
  set(QVHUB "${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_BINDIR}/qvhub")
endif()
string(RANDOM LENGTH 12 unique)
set(staging "${QV_UNIT_STAGING}/qvhub-units-${unique}")  # one per install run
foreach(unit qvhub-server.service qvhub-client@.service)
  configure_file("${QV_UNIT_SOURCES}/${unit}.in" "${staging}/${unit}" @ONLY)
  file(INSTALL "${staging}/${unit}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
file(REMOVE_RECURSE "${staging}")
