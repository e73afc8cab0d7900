# What `cmake --install build --prefix P` puts where:
#   P/sbin/varnd                      the daemon
#   P/bin/varn-pc, varn-sim, ...      the PC tools and the simulated phone
#   P/libexec/varn/                   the programs varn-sim runs or copies into a phone root
#   P/share/man/man1, man8            manual pages, made at build time from each
#                                     program's --help and --version by help2man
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

# Manual pages: one source (the program's own --help), so they cannot drift.
# A cross build cannot run its programs and makes none.
find_program(HELP2MAN help2man)
set(VARN_MAN_PAGES "")
function(varn_man_page target section description)
  if(NOT TARGET ${target} OR NOT HELP2MAN OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${target}.${section})
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            ${HELP2MAN} --no-info --section=${section} --name=${description} --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target}
    COMMENT "Manual page ${target}(${section})"
    VERBATIM)
  add_custom_target(man_${target} ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  set(VARN_MAN_PAGES ${VARN_MAN_PAGES} man${section}/${target}.${section} PARENT_SCOPE)
endfunction()

varn_man_page(varnd 8 "phone-side agent of the PC companion suite")
varn_man_page(varn-sim 1 "the simulated phone: phone root, data-router peer, OBEX server and daemon")
varn_man_page(varn-pc 1 "the PC client of the phone-side agent varnd")

# Bash completion, for the programs that bring one.
set(VARN_COMPLETIONS "")
foreach(program varn-sim varn-pc)
  set(script ${CMAKE_SOURCE_DIR}/tools/${program}/${program}.bash-completion)
  if(EXISTS ${script})
    install(FILES ${script} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
    list(APPEND VARN_COMPLETIONS ${program})
  endif()
endforeach()

# The documents the programs' help refers to.
install(FILES ${CMAKE_SOURCE_DIR}/docs/JSON.md ${CMAKE_SOURCE_DIR}/docs/PROTOCOL.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/varn)
