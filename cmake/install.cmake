# What `cmake --install build --prefix P` puts where:
#   P/sbin/varnd                      the daemon
#   P/bin/varn-pc, varn-sim, ...      the PC tools and the simulated phone
#   P/libexec/varn/                   the programs varn-sim runs or copies into a phone root
#   P/share/man/man1, man8            manual pages (docs/man, the version filled in)
#   P/share/bash-completion/completions
#   P/share/doc/varn/                 the JSON output and the protocol, as documented
include(GNUInstallDirs)

install(TARGETS varnd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
foreach(program varn-pc varn-sim varn-obex varn-mkphone)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
# Found by varn-sim through ../libexec/varn; names such as df and getprop
# must not shadow the host's own programs.
foreach(program varn-sim-peer lqrduxel am df getprop setprop)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/varn)
  endif()
endforeach()

# Manual pages, written by hand in docs/man (every option of every program
# and sub-command, and examples; a test compares them with each --help),
# with the version filled in.
set(VARN_MAN_PAGES "")
set(DOC_DIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/varn)
foreach(page varnd.8 varn-sim.1 varn-pc.1 varn-obex.1 varn-mkphone.1)
  string(REGEX REPLACE "\\.[0-9]$" "" program ${page})
  string(REGEX REPLACE "^.*\\." "" section ${page})
  if(TARGET ${program})
    configure_file(${CMAKE_SOURCE_DIR}/docs/man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    list(APPEND VARN_MAN_PAGES man${section}/${page})
  endif()
endforeach()

# Bash completion, for every program a user runs, where bash-completion
# looks for it (loaded on the first TAB after the program's name).
set(VARN_COMPLETIONS "")
foreach(entry varn-sim:varn-sim varn-pc:varn-pc varn-obex:obexclient varn-mkphone:mkphone)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 program)
  list(GET parts 1 dir)
  set(script ${CMAKE_SOURCE_DIR}/tools/${dir}/${program}.bash-completion)
  if(TARGET ${program} AND EXISTS ${script})
    install(FILES ${script} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
    list(APPEND VARN_COMPLETIONS ${program})
  endif()
endforeach()

# The documents the programs' help refers to.
install(FILES ${CMAKE_SOURCE_DIR}/docs/JSON.md ${CMAKE_SOURCE_DIR}/docs/PROTOCOL.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/varn)
