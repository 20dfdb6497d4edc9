# Install-time step: writes the desktop entry from PM_DESKTOP_TEMPLATE with the full path of
# the installed program in its Exec key.
set(program "${CMAKE_INSTALL_PREFIX}/bin/pellomatic-agent")
# A path with characters that are special in an Exec key goes in quotes; inside them " ` $ and
# the backslash take a backslash, "%" is doubled, and the key's value escapes each backslash
# once more.
if(program MATCHES "[^A-Za-z0-9_./+-]")
  string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" program "${program}")
  string(REPLACE "%" "%%" program "${program}")
  string(REPLACE "\\" "\\\\" program "${program}")
  set(program "\"${program}\"")
endif()
set(PM_EXEC "${program}")
set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/pellomatic-agent.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${PM_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
