# The USB/IP client's reply parsing: OP-phase replies (device list, import) and URB-phase
# replies (RET_SUBMIT with isochronous packet descriptors, RET_UNLINK).
if(TARGET usb_backends)
  camtools_fuzzer(usbip_op SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usb/UsbipOpFuzz.cpp
    LIBS usb_backends)
  camtools_fuzzer(usbip_urb SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usb/UsbipUrbFuzz.cpp
    LIBS usb_backends)
endif()
