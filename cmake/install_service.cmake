# Install-time part of packaging/CMakeLists.txt: writes the service unit and the example settings
# for CMAKE_INSTALL_PREFIX as it is now (the prefix given to `cmake --install`) and installs them
# (under DESTDIR when set, which never appears inside the files).
function(tesmora_full_path dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

tesmora_full_path("${TESMORA_BINDIR}" bindir)
tesmora_full_path("${TESMORA_UNIT_DIR}" unit_dir)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TESMORA_CONFIG_DIR /etc/tesmora)
else()
  set(TESMORA_CONFIG_DIR "${CMAKE_INSTALL_PREFIX}/etc/tesmora")
endif()
set(TESMORA_BINARY "${bindir}/tesmora")

if(TESMORA_NOTIFY)
  set(TESMORA_SERVICE_TYPE "\
# tesmora tells systemd that it is ready once its first picture went out, and from then on, at
# every turn of its video loop, at most every 15 s, that the loop runs (the watchdog). A decoder
# or encoder that hangs with the process alive misses the watchdog and is killed and restarted;
# so is a camera whose stream stays away longer than 30 s, which the restart reconnects.
Type=notify
WatchdogSec=30")
else()
  set(TESMORA_SERVICE_TYPE "\
# This tesmora was built without libsystemd: it cannot say when it is ready or pet a watchdog, so
# a hang with the process alive is not noticed. Build with libsystemd-dev for both.
Type=simple")
endif()

set(staged "${TESMORA_PACKAGING_BINARY_DIR}/installed")
configure_file("${TESMORA_PACKAGING_DIR}/systemd/tesmora@.service.in" "${staged}/tesmora@.service"
               @ONLY)
configure_file("${TESMORA_PACKAGING_DIR}/systemd/example.conf.in" "${staged}/example.conf" @ONLY)
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${staged}/tesmora@.service")
file(INSTALL DESTINATION "${TESMORA_CONFIG_DIR}" TYPE FILE FILES "${staged}/example.conf")
