# Runs inside `cmake --install`: CMAKE_INSTALL_PREFIX holds the prefix of this install, not the
# one of the configure step. The daemon's directory matches install(TARGETS ... DESTINATION sbin).
function(kiv_under_prefix var relative)
  if(IS_ABSOLUTE "${relative}")
    set(path "${relative}")
  else()
    set(path "${CMAKE_INSTALL_PREFIX}/${relative}")
  endif()
  string(REGEX REPLACE "/+" "/" path "${path}")
  set(${var} "${path}" PARENT_SCOPE)
endfunction()
kiv_under_prefix(KIV_DAEMON sbin/kiv_module)
kiv_under_prefix(KIV_UNIT_DIR lib/systemd/system)
kiv_under_prefix(KIV_MAN8_DIR "${KIV_MANDIR}/man8")
kiv_under_prefix(KIV_DATA_DIR "${KIV_DATADIR}")

# One directory per install stage and prefix: two installs from the same build into different
# stages (tests run them side by side) must not write over each other's configured files.
string(SHA1 stage_tag "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
string(SUBSTRING "${stage_tag}" 0 12 stage_tag)
set(out "${KIV_DIST_BINARY_DIR}/installed/${stage_tag}")
configure_file("${KIV_DIST_SOURCE_DIR}/kiv_module.init.in" "${out}/kiv_module" @ONLY)
configure_file("${KIV_DIST_SOURCE_DIR}/kiv_module.service.in" "${out}/kiv_module.service" @ONLY)
configure_file("${KIV_DIST_SOURCE_DIR}/kiv_module.8.in" "${out}/kiv_module.8" @ONLY)

file(INSTALL DESTINATION /etc/init.d TYPE PROGRAM FILES "${out}/kiv_module")
file(INSTALL DESTINATION "${KIV_UNIT_DIR}" TYPE FILE FILES "${out}/kiv_module.service")
file(INSTALL DESTINATION "${KIV_MAN8_DIR}" TYPE FILE FILES "${out}/kiv_module.8")
