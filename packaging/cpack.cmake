# "cpack -G DEB" in a build tree makes one Debian package per install
# component: veltra-monitor (the window), veltra-bridge (the headless
# service) and veltra-tools (veltra-cli, veltra-unitsim). Their run-time
# libraries are read off the programs by dpkg-shlibdeps, so they follow what
# each program links; what linking does not show is added here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELTRA_DEBIAN_REVISION})
set(CPACK_PACKAGE_VENDOR "The VELTRA monitor developers")
set(CPACK_PACKAGE_CONTACT "The VELTRA monitor developers <developers@veltra.example.com>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://veltra.example.com/")
# Each package's description starts with its own synopsis: an empty summary
# keeps cpack from putting the project's in front of every one.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL monitor bridge tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${PROJECT_NAME})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Debian wants the long description in lines of at most 80 characters.
set(CPACK_DEBIAN_MONITOR_PACKAGE_NAME veltra-monitor)
# The captions are Japanese: without such a font they draw as empty boxes.
set(CPACK_DEBIAN_MONITOR_PACKAGE_DEPENDS "fonts-ipafont-gothic | fonts-noto-cjk | fonts-vlgothic")
string(CONCAT CPACK_DEBIAN_MONITOR_DESCRIPTION
  "desktop monitor for a networked VELTRA digital I/O unit\n"
  "The window with which an operator watches and drives one VELTRA unit over\n"
  "Modbus/TCP: 16 contact inputs with counters, 8 relay outputs and 2\n"
  "transistor outputs, read on demand or by polling, outputs switched one by\n"
  "one, the unit's event datagrams shown as they come.\n"
  "\n"
  "This package holds the program veltra-monitor, its desktop entry and its\n"
  "icon. The service for headless hosts is in veltra-bridge, the command-line\n"
  "client and the unit simulator are in veltra-tools.")

set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME veltra-bridge)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SECTION net)
# The broker usually runs elsewhere.
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SUGGESTS mosquitto)
string(CONCAT CPACK_DEBIAN_BRIDGE_DESCRIPTION
  "service serving a VELTRA digital I/O unit over HTTP and MQTT\n"
  "veltra-bridge polls one networked VELTRA unit over Modbus/TCP and serves it\n"
  "to the plant's systems: an HTTP API (status, outputs) with Prometheus\n"
  "metrics, and MQTT with retained states and Home Assistant discovery. It\n"
  "needs no desktop libraries.\n"
  "\n"
  "This package holds the program, its systemd units (one for a single unit,\n"
  "a template for several on one host) and /etc/default/veltra-bridge. It\n"
  "enables no service: the administrator writes the options and the token,\n"
  "then enables it.")
set(bridge_control ${CMAKE_CURRENT_BINARY_DIR}/packaging/bridge-control)
file(WRITE ${bridge_control}/conffiles "/etc/default/veltra-bridge\n")
file(COPY packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm
  DESTINATION ${bridge_control})
set(CPACK_DEBIAN_BRIDGE_PACKAGE_CONTROL_EXTRA
  ${bridge_control}/conffiles ${bridge_control}/postinst ${bridge_control}/prerm ${bridge_control}/postrm)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME veltra-tools)
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
  "command-line client and simulator for a VELTRA digital I/O unit\n"
  "For scripts, commissioning and tests without hardware:\n"
  " * veltra-cli reads the unit, switches and pulses its outputs, watches it\n"
  "   as CSV or JSON lines, traces every Modbus transaction and prints the\n"
  "   unit's event datagrams;\n"
  " * veltra-unitsim answers Modbus/TCP as a unit does, with faults and\n"
  "   limits switched on demand from its console or its options.")

include(CPack)
