# The Debian package: `cpack -G DEB` in the build folder writes orbis3-agent_<version>_<arch>.deb.
# It installs the agent under /opt/agent (bin/agent, etc/cfg.json as a conffile, the plugin, log
# and spill directories the example configuration names relative to /opt/agent), the systemd unit
# and the maintainer scripts of packaging/. The version is the project's, read from the program's
# own version constant.

set(AGENT_PACKAGE_NAME orbis3-agent)
# cpack installs without building everything first (the tests and benchmarks are not packaged);
# scripts/package.sh builds what the package holds (targets agent and package-docs) beforehand.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(AGENT_MAINTAINER "Agent maintainers <maintainers@users.noreply.c-seed-fc8af5bf.example>")
set(AGENT_PKG_SRC ${PROJECT_SOURCE_DIR}/packaging)
set(AGENT_PKG_OUT ${PROJECT_BINARY_DIR}/packaging)
set(AGENT_DOC_DIR usr/share/doc/${AGENT_PACKAGE_NAME})

install(TARGETS agent RUNTIME DESTINATION opt/agent/bin COMPONENT agent)
install(FILES ${PROJECT_SOURCE_DIR}/etc/cfg.json DESTINATION opt/agent/etc COMPONENT agent)
# The directories the example configuration names, relative to the unit's working directory.
foreach(dir plugins log data/resend data/resendgray)
  install(DIRECTORY DESTINATION opt/agent/${dir} COMPONENT agent)
endforeach()
install(FILES ${AGENT_PKG_SRC}/orbis3-agent.service DESTINATION lib/systemd/system
  COMPONENT agent)

# Debian's documentation files: the copyright, the README and a changelog compressed the way the
# policy asks (gzip -9n), with this version as its entry.
string(TIMESTAMP AGENT_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${AGENT_PKG_SRC}/changelog.in ${AGENT_PKG_OUT}/changelog @ONLY)
add_custom_command(OUTPUT ${AGENT_PKG_OUT}/changelog.gz
  COMMAND gzip -9nfk ${AGENT_PKG_OUT}/changelog
  DEPENDS ${AGENT_PKG_OUT}/changelog VERBATIM)
add_custom_target(package-docs ALL DEPENDS ${AGENT_PKG_OUT}/changelog.gz)
install(FILES ${AGENT_PKG_OUT}/changelog.gz ${AGENT_PKG_SRC}/copyright
  DESTINATION ${AGENT_DOC_DIR} COMPONENT agent)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${AGENT_DOC_DIR} COMPONENT agent)
install(FILES ${AGENT_PKG_SRC}/lintian-overrides DESTINATION usr/share/lintian/overrides
  RENAME ${AGENT_PACKAGE_NAME} COMPONENT agent)

# Maintainer scripts must be executable in the package; copies with the right modes are made here.
foreach(script postinst prerm postrm)
  file(COPY ${AGENT_PKG_SRC}/${script} DESTINATION ${AGENT_PKG_OUT}
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
endforeach()
file(COPY ${AGENT_PKG_SRC}/conffiles DESTINATION ${AGENT_PKG_OUT}
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${AGENT_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${AGENT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host-monitoring agent for Linux servers")
set(CPACK_PACKAGE_DESCRIPTION
  "A small long-lived daemon that collects the host's metrics from /proc and\n\
/sys, accepts samples from local programs over HTTP and ships everything to\n\
a central transfer service over gRPC, keeping undelivered batches in local\n\
spill files until they can be sent. Runs as the systemd unit\n\
orbis3-agent.service; its configuration is /opt/agent/etc/cfg.json.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};agent;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/deb)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs the collectors and the maintainer scripts call.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "procps, iproute2, gawk, coreutils (>= 9.1), init-system-helpers (>= 1.54)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${AGENT_PKG_OUT}/conffiles ${AGENT_PKG_OUT}/postinst ${AGENT_PKG_OUT}/prerm
  ${AGENT_PKG_OUT}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
