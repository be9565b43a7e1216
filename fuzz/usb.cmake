# The USB/IP client's reply parsing: OP-phase replies (device list, import) and URB-phase
# replies (RET_SUBMIT with isochronous packet descriptors, RET_UNLINK).
if(TARGET usb_backends)
  camtools_fuzzer(usbip_op SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usb/UsbipOpFuzz.cpp
    LIBS usb_backends)
  camtools_fuzzer(usbip_urb SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usb/UsbipUrbFuzz.cpp
    LIBS usb_backends)
endif()
if(CAMTOOLS_FUZZ AND TARGET usb_backends)
  # The client under test gets the fuzzer's coverage and the sanitizers as well.
  target_compile_options(usb_backends PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
