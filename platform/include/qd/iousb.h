// What the USB services hold and what went over the wire: counters of every
// handle, plug-in interface, object, open and port obtained and given back,
// and a transcript of every request with its answer.
#pragma once

#include "qd/usb_backend.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qd::usb {

struct Counters {
    // Live now.
    int deviceHandles = 0;
    int interfaceHandles = 0;
    int iteratorHandles = 0;
    int plugIns = 0;           // plug-in interfaces not yet destroyed
    int objects = 0;           // device and interface objects not yet freed
    long objectReferences = 0; // references held on those objects, in all
    int openDevices = 0;       // device objects between a successful open and its close
    int claimedInterfaces = 0; // interface objects between a successful open and its close
    int ports = 0;             // master ports not yet deallocated

    // Obtained since the last resetTotals().
    long handlesObtained = 0;
    long plugInsObtained = 0;
    long objectsObtained = 0;
    long devicesOpened = 0;
    long interfacesClaimed = 0;
    long portsObtained = 0;
    // Objects freed while still open or claimed; the services closed them.
    long closedOnFree = 0;
    // The status of the latest master port or device lookup that failed (0: none failed).
    Status lookupFailure = 0;

    int handles() const { return deviceHandles + interfaceHandles + iteratorHandles; }
    // Nothing held: no handle, plug-in, object, open, claim or port.
    bool nothingLive() const {
        return handles() == 0 && plugIns == 0 && objects == 0 && objectReferences == 0 && openDevices == 0 &&
               claimedInterfaces == 0 && ports == 0;
    }
};

Counters counters();

// Asks the services to stop: from now on every request to a device (open,
// configuration, claim, setting, control request, pipe read) and every
// lookup fails with kIOReturnAborted, while whatever gives objects back
// (close, release, iterator next) works as before, so the caller's own
// failure path gives everything back. Safe to call in a signal handler.
void requestAbort();
bool abortRequested();
// Lets requests through again.
void clearAbort();
// Sets the totals back to zero; the live counts stay what they are.
void resetTotals();

enum class EntryKind {
    DeviceMatched,     // a device the lookup yielded
    DeviceOpen,
    DeviceClose,
    SetConfiguration,  // value
    InterfaceOpen,     // interfaceNumber
    InterfaceClose,
    AltSetting,        // interfaceNumber, value = the setting
    ControlOut,        // setup, data = the bytes sent
    ControlIn,         // setup, data = the bytes received
    ReadPipe,          // pipe, endpoint, data = the bytes delivered
};

struct TranscriptEntry {
    EntryKind kind = EntryKind::DeviceMatched;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::uint8_t interfaceNumber = 0;
    std::uint8_t value = 0;
    std::uint8_t pipe = 0;
    std::uint8_t endpoint = 0;
    SetupPacket setup;
    std::vector<std::uint8_t> data;
    Status status = 0;
    bool planned = false;  // the status came from a planned fault; nothing reached the device
    std::string port;      // the device's port path, when it has one
};

// Adds an entry for a request made to a device beside the services (the
// phone listing), filling in the device's ids, bus, address and port.
void recordEntry(TranscriptEntry entry, const Device *device);

// Every entry since the last clear, in order.
std::vector<TranscriptEntry> transcript();
void clearTranscript();
// Receives each entry as it is made (on the calling thread); an empty function stops delivery.
void setTranscriptSink(std::function<void(const TranscriptEntry &)> sink);

// One entry as one line without a line end, e.g.
//   control-out 42 12 0000 0000 000c "AT1D0301234\n" -> 00000000
std::string formatEntry(const TranscriptEntry &entry);
// Bytes as a C string literal with its quotes: \n \r \t \\ \" and \ooo for other bytes.
std::string quoteBytes(const std::vector<std::uint8_t> &bytes);

}  // namespace qd::usb
