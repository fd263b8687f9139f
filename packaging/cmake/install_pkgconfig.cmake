# Writes the pkg-config file with the absolute paths of this install (its prefix is known only
# now: the package's /usr, or cmake --install --prefix), and installs it.
# Set by the install code before it: QV_PC_TEMPLATE, QV_PC_STAGING (a folder of the build to
# write it in first), QV_INSTALL_LIBDIR, QV_INSTALL_INCLUDEDIR and QV_VERSION.
set(QV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${QV_INSTALL_${dir}}")
    set(QV_PC_${dir} "${QV_INSTALL_${dir}}")
  else()
    set(QV_PC_${dir} "\${prefix}/${QV_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${QV_INSTALL_LIBDIR}")
  set(pc_dir "${QV_INSTALL_LIBDIR}/pkgconfig")
else()
  set(pc_dir "${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_LIBDIR}/pkgconfig")
endif()
string(RANDOM LENGTH 12 unique)
set(staging "${QV_PC_STAGING}/qvelsocketctrl-pc-${unique}")  # one per install run
configure_file("${QV_PC_TEMPLATE}" "${staging}/qvelsocketctrl.pc" @ONLY)
file(INSTALL "${staging}/qvelsocketctrl.pc" DESTINATION "${pc_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${staging}")
