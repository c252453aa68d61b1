# Installs the slave's systemd units and its defaults file. Runs at install time (install(CODE) in
# CMakeLists.txt), when the prefix is known: CPack installs with the prefix /usr, where the
# defaults go to /etc and the units to systemd's own directory; any other prefix keeps them
# under it. The units name the program and the defaults file where they are installed.
# Set by the caller: DRYX_PACKAGING_SOURCE, DRYX_PACKAGING_BINARY, DRYX_BINDIR (relative to the
# prefix) and DRYX_USR_UNIT_DIR.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc /etc)
  set(unit_dir ${DRYX_USR_UNIT_DIR})
else()
  set(etc ${CMAKE_INSTALL_PREFIX}/etc)
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(DRYX_SLAVE_BIN ${CMAKE_INSTALL_PREFIX}/${DRYX_BINDIR}/dryx-slave)
set(DRYX_SLAVE_DEFAULTS ${etc}/default/dryx-slave)
file(READ ${DRYX_PACKAGING_SOURCE}/sandbox.conf DRYX_SLAVE_SANDBOX)
set(units "")
foreach(unit dryx-slave.service dryx-slave@.service)
  configure_file(${DRYX_PACKAGING_SOURCE}/${unit}.in ${DRYX_PACKAGING_BINARY}/units/${unit} @ONLY)
  list(APPEND units ${DRYX_PACKAGING_BINARY}/units/${unit})
endforeach()
file(INSTALL ${units} DESTINATION ${unit_dir})
file(INSTALL ${DRYX_PACKAGING_SOURCE}/dryx-slave.default DESTINATION ${etc}/default
     RENAME dryx-slave)
