// What both backends offer for a device once it is open: the seven operations after the open,
// behind one interface so that the handle table in UsbCalls.cpp need not know the backend.
#pragma once

#include "UsbBackend.h"

class OpenedDevice {
 public:
  virtual ~OpenedDevice() = default;
  virtual APIRET ControlTransfer(ULONG bmRequestType, ULONG bRequest, ULONG wValue, ULONG wIndex,
                                 ULONG wLength, void* data, ULONG timeout) = 0;
  virtual APIRET OpenIsoPipe(ULONG endpointAddress, ULONG alternateSetting, ULONG bufferCount,
                             ULONG packetSize) = 0;
  virtual APIRET QueueIsoTransfer(ULONG endpointAddress, ULONG alternateSetting, HEV event,
                                  IsoTransferDescriptor* descriptor, std::uint8_t* data,
                                  ULONG packetSize, ULONG packetCount) = 0;
  virtual APIRET CancelIsoTransfers(ULONG endpointAddress, ULONG alternateSetting) = 0;
  virtual APIRET CloseIsoPipe(ULONG endpointAddress, ULONG alternateSetting) = 0;
  // Cancels and closes everything; afterwards no transfer completes.
  virtual void Close() = 0;
};
