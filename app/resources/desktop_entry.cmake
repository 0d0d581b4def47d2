# Install step: writes the menu entry for the prefix being installed to and
# installs it. Exec names the program by its full path; a path with other
# than plain characters is quoted as desktop entries quote arguments.
set(_exec "${CMAKE_INSTALL_PREFIX}/bin/vornish-app")
if(NOT _exec MATCHES "^[A-Za-z0-9/._+-]+$")
  # Inside the quotes \ " ` $ take a backslash, and the entry's own string
  # escaping doubles every backslash once more.
  string(REGEX REPLACE "([\\\"`$])" "\\\\\\1" _exec "${_exec}")
  string(REPLACE "\\" "\\\\" _exec "${_exec}")
  set(_exec "\"${_exec}\"")
endif()
set(VORNISH_DESKTOP_EXEC "${_exec}")
configure_file("${VORNISH_DESKTOP_IN}" "${VORNISH_DESKTOP_OUT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${VORNISH_DESKTOP_OUT}")
