# Installs each component of the build tree into a DESTDIR of its own, below
# prefix /usr as the packages do, and compares the files with what each
# package is to hold: a file in the wrong component, or in none, fails. Then
# checks what the packages' own files say (units, changelog, copyright).
set(expected_monitor
  usr/bin/veltra-monitor
  usr/share/applications/veltra-monitor.desktop
  usr/share/doc/veltra-monitor/changelog.Debian.gz
  usr/share/doc/veltra-monitor/copyright
  usr/share/icons/hicolor/32x32/apps/veltra-monitor.png
  usr/share/lintian/overrides/veltra-monitor
  usr/share/man/man1/veltra-monitor.1.gz)
set(expected_bridge
  etc/default/veltra-bridge
  usr/bin/veltra-bridge
  usr/lib/systemd/system/veltra-bridge.service
  usr/lib/systemd/system/veltra-bridge@.service
  usr/share/doc/veltra-bridge/changelog.Debian.gz
  usr/share/doc/veltra-bridge/copyright
  usr/share/lintian/overrides/veltra-bridge
  usr/share/man/man8/veltra-bridge.8.gz)
set(expected_tools
  usr/bin/veltra-cli
  usr/bin/veltra-unitsim
  usr/share/doc/veltra-tools/changelog.Debian.gz
  usr/share/doc/veltra-tools/copyright
  usr/share/lintian/overrides/veltra-tools
  usr/share/man/man1/veltra-cli.1.gz
  usr/share/man/man1/veltra-unitsim.1.gz)

function(install_into dest)
  file(REMOVE_RECURSE ${dest})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${dest} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr ${ARGN}
    RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed: ${status}")
  endif()
endfunction()

function(check_files dest what expected)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${dest} ${dest}/*)
  list(SORT found)
  list(SORT expected)
  if(NOT found STREQUAL expected)
    set(extra ${found})
    list(REMOVE_ITEM extra ${expected})
    set(missing ${expected})
    list(REMOVE_ITEM missing ${found})
    message(FATAL_ERROR "${what}: not as expected\n  missing: ${missing}\n  extra: ${extra}")
  endif()
endfunction()

set(all)
foreach(component monitor bridge tools)
  install_into(${DEST}/${component} --component ${component})
  check_files(${DEST}/${component} "component ${component}" "${expected_${component}}")
  list(APPEND all ${expected_${component}})
endforeach()
# The whole install is the three components: nothing falls outside them.
install_into(${DEST}/all)
check_files(${DEST}/all "the whole install" "${all}")

set(root ${DEST}/all)
foreach(unit veltra-bridge.service veltra-bridge@.service)
  file(STRINGS ${root}/usr/lib/systemd/system/${unit} exec REGEX "^ExecStart=")
  if(NOT exec MATCHES "^ExecStart=/usr/bin/veltra-bridge ")
    message(FATAL_ERROR "${unit} does not start the installed program: ${exec}")
  endif()
endforeach()
file(STRINGS ${root}/usr/lib/systemd/system/veltra-bridge@.service environment REGEX "^EnvironmentFile=")
if(NOT environment STREQUAL "EnvironmentFile=/etc/default/veltra-bridge-%i")
  message(FATAL_ERROR "the template reads ${environment}")
endif()
# Every example in the default file keeps the API on loopback or serves it
# over TLS (the service has a token), and nothing is set: the service does
# not start until the administrator says how.
file(STRINGS ${root}/etc/default/veltra-bridge examples REGEX "^#VELTRA_BRIDGE_OPTIONS=")
file(STRINGS ${root}/etc/default/veltra-bridge settings REGEX "^VELTRA_BRIDGE_OPTIONS=")
if(NOT examples OR NOT settings STREQUAL "VELTRA_BRIDGE_OPTIONS=")
  message(FATAL_ERROR "the default file should have examples and leave the options empty: ${settings}")
endif()
foreach(example ${examples})
  if(NOT example MATCHES "--http (127\\.0\\.0\\.1:[^\"]*|[^ ]+ .*--http-cert [^ ]+)"
     OR example MATCHES "--token-file|--insecure-http")
    message(FATAL_ERROR "an example in /etc/default/veltra-bridge serves plain HTTP beyond loopback or names a "
                        "token file: ${example}")
  endif()
endforeach()

foreach(component monitor bridge tools)
  set(doc ${root}/usr/share/doc/veltra-${component})
  execute_process(COMMAND gzip -dc ${doc}/changelog.Debian.gz OUTPUT_VARIABLE changelog RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT changelog MATCHES "^veltra-monitor \\([0-9.]+-[0-9]+\\) ")
    message(FATAL_ERROR "veltra-${component}: changelog.Debian.gz does not start with an entry of a Debian revision")
  endif()
  file(STRINGS ${doc}/copyright format LIMIT_COUNT 1)
  if(NOT format STREQUAL "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
    message(FATAL_ERROR "veltra-${component}: copyright is not in the machine-readable format: ${format}")
  endif()
endforeach()
