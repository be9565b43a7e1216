# Debian packages from the release build (cpack -G DEB in the build tree):
#   camtools-lensbox  the picture server, its manual page, the systemd service and socket units
#   camtools-camshow  the viewer, its manual page and desktop entry
#   camtools-udev     the udev rule that lets the seat's user and group "video" open UVC cameras
#   camtools-camsim   the virtual camera, for tests and demonstrations
# The install prefix of the packages is /usr; shared-library dependencies come from
# dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME camtools)
set(CPACK_PACKAGE_VENDOR "camtools developers")
set(CPACK_PACKAGE_CONTACT "camtools developers <maintainers@users.noreply.c-seed-3067ba81.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it in front of every package's own
# synopsis. Each package's description below is its synopsis, then its extended description
# (CPack indents the lines; an empty line becomes a paragraph break). The Homepage field comes
# from project(HOMEPAGE_URL) in the top CMakeLists.txt.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lensbox camshow udev camsim)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(debian ${CMAKE_SOURCE_DIR}/packaging/debian)

set(CPACK_DEBIAN_LENSBOX_PACKAGE_NAME camtools-lensbox)
set(CPACK_DEBIAN_LENSBOX_PACKAGE_DEPENDS camtools-udev)
set(CPACK_DEBIAN_LENSBOX_PACKAGE_SECTION net)
set(CPACK_DEBIAN_LENSBOX_DESCRIPTION "picture server for one USB webcam
lensbox streams from a USB Video Class camera at 320 x 240 and hands every TCP
client that connects one JPEG picture, then closes the connection. With /h
(--http) it speaks HTTP instead: a snapshot, an MJPEG stream and a small page
for a browser.

It talks to the camera through libusb, reassembles the frames of the
isochronous stream itself and carries its own JPEG encoder. A systemd service
and socket unit are included; neither is enabled on installation.")
install(FILES ${debian}/lensbox/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME camtools-lensbox COMPONENT lensbox EXCLUDE_FROM_ALL)
set(CPACK_DEBIAN_LENSBOX_PACKAGE_CONTROL_EXTRA ${debian}/lensbox/postinst ${debian}/lensbox/prerm
  ${debian}/lensbox/postrm)

set(CPACK_DEBIAN_CAMSHOW_PACKAGE_NAME camtools-camshow)
set(CPACK_DEBIAN_CAMSHOW_PACKAGE_DEPENDS camtools-udev)
set(CPACK_DEBIAN_CAMSHOW_DESCRIPTION "live viewer for one USB webcam
camshow shows the live picture of a USB Video Class camera at 320 x 240 in a
small window, doubled when maximised. Its menu saves snapshots as BMP and JPEG
and then runs a REXX script of the user's on them, or saves the next frame
exactly as the camera sent it.

It talks to the camera through libusb and carries its own JPEG decoder.")

set(CPACK_DEBIAN_UDEV_PACKAGE_NAME camtools-udev)
set(CPACK_DEBIAN_UDEV_PACKAGE_DEPENDS udev)
set(CPACK_DEBIAN_UDEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_UDEV_DESCRIPTION "udev rule that opens USB webcams to the seat's user and group video
The rule lets the user at the seat and the members of group video open USB
Video Class cameras through libusb, as camshow and lensbox do, without root.")
set(CPACK_DEBIAN_UDEV_PACKAGE_CONTROL_EXTRA ${debian}/udev/postinst ${debian}/udev/postrm)

set(CPACK_DEBIAN_CAMSIM_PACKAGE_NAME camtools-camsim)
set(CPACK_DEBIAN_CAMSIM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_CAMSIM_DESCRIPTION "virtual USB webcam served over USB/IP
camsim exports one virtual USB Video Class camera over the USB/IP protocol, for
testing and demonstrating camshow and lensbox (USBCALLS_REMOTE=host:port) or
any other USB/IP client. It streams a moving test pattern or pictures from
files, in MJPEG and YUYV, and injects faults on request.")

# Every package carries the copyright file and the changelog that Debian's policy asks for.
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endforeach()
configure_file(${debian}/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${GZIP_PROGRAM} -9nc ${debian}/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${debian}/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

include(CPack)
