// USB user-client services over the current backend: handles, iterators,
// plug-in interfaces, the device and interface objects with their tables,
// the master port, counters and the transcript.
#include "usb/IOUSBServices.h"

#include "platform/usb/descriptors.h"
#include "qd/calls.h"
#include "qd/iousb.h"
#include "qd/usb_backend.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <variant>
#include <vector>

namespace qd::usb {
namespace {

// The value mach_task_self() hands out and mach_port_deallocate() insists on. newName() skips it,
// so no handle or port can share this number.
constexpr mach_port_t kTaskSelf = 0x0103;
constexpr Status kOk = kIOReturnSuccess;

// Holds a share in the device, so a handle keeps it alive even after the backend's own list or the
// iterator that produced it is gone.
struct DeviceRef {
    std::shared_ptr<Device> device;
};
struct InterfaceRef {
    std::shared_ptr<Device> device;
    std::uint8_t number = 0;
};
// One future result of IOIteratorNext(). The flag decides whether the item becomes an InterfaceRef
// carrying number or a DeviceRef, for which number stays 0.
struct IteratorItem {
    std::shared_ptr<Device> device;
    bool isInterface = false;
    std::uint8_t number = 0;
};
// A snapshot taken when the lookup ran: devices that appear later do not join it. next is the
// index of the item to hand out next and never moves back, so an exhausted iterator stays
// exhausted.
struct IteratorState {
    std::vector<IteratorItem> items;
    std::size_t next = 0;
};
using HandleEntry = std::variant<DeviceRef, InterfaceRef, IteratorState>;

// Every object handed out is a pointer to a header whose first member is its
// table, so that (*obj)->Method(obj) works; the rest lives behind impl.
struct ObjectImpl;
// Callers hold the address of this header, never of the ObjectImpl around it. The header is
// embedded in its ObjectImpl, so both have the same lifetime and the header must not be freed on
// its own.
struct ObjectHeader {
    const void *table;
    ObjectImpl *impl;
};

enum class ObjectKind { PlugIn, Device, Interface };

// The state behind one plug-in, device or interface pointer. It starts with one reference, the one
// given to whoever asked for it, and open tells freeObject() whether there is something to close
// on the device.
struct ObjectImpl {
    ObjectKind kind = ObjectKind::PlugIn;
    bool forInterface = false;  // plug-in: made for an interface handle
    ULONG refs = 1;
    std::shared_ptr<Device> device;
    std::uint8_t interfaceNumber = 0;
    bool open = false;
    // Written after a successful SetConfiguration and read by CreateInterfaceIterator to pick the
    // matching descriptor. It holds a bConfigurationValue, not a configuration index, and is empty
    // until this object has set one.
    std::optional<std::uint8_t> configurationSet;
    std::map<std::uint8_t, std::vector<std::uint8_t>> descriptors;  // by index; pointers stay valid
    ObjectHeader header{nullptr, nullptr};
};

struct State {
    // Recursive because the lock is taken again by a thread that already holds it:
    // IOIteratorNext() keeps it while calling addHandle(), which locks for itself. A plain mutex
    // would deadlock there.
    std::recursive_mutex mutex;
    std::shared_ptr<Backend> backend;
    std::uint32_t nextName = 0x1000;
    // Handles and ports live in separate containers but draw their numbers from the same
    // newName(), so a live port's number is never also a live handle.
    std::map<std::uint32_t, HandleEntry> handles;
    std::set<mach_port_t> ports;
    // The register of live objects. A pointer from a caller is looked up here by address before
    // anything is read through it, so an entry must be removed before its memory is freed.
    std::set<ObjectHeader *> objects;  // plug-ins, devices and interfaces
    Counters totals;
    std::vector<TranscriptEntry> transcript;
    std::function<void(const TranscriptEntry &)> sink;
    std::function<bool(const Device &)> filter;  // the devices the lookup offers
};

State &state()
{
    static State *s = new State;  // outlives every static destructor that might still call in
    return *s;
}

// Atomics outside State, so timeouts can be changed without the mutex. Each transfer loads its
// value as it starts; a change therefore affects later transfers, not one already running.
std::atomic<unsigned> gControlTimeout{kDefaultTimeoutMs};
std::atomic<unsigned> gReadTimeout{kDefaultTimeoutMs};
// Set by requestAbort(), possibly in a signal handler: lock-free.
std::atomic<bool> gAbort{false};
// An atomic that fell back on an internal lock could deadlock when a signal handler interrupts the
// thread holding it, so the build stops on a platform where that could happen.
static_assert(std::atomic<bool>::is_always_lock_free);

// Relaxed order is enough because the flag stands alone: no other data is published through it. It
// is tested before an operation starts; close and release calls do not test it, so clean-up still
// works after an abort.
bool aborted() { return gAbort.load(std::memory_order_relaxed); }

using Lock = std::lock_guard<std::recursive_mutex>;

// A lookup that failed: the caller can tell it from an empty bus.
Status lookupFailed(Status st)
{
    State &s = state();
    Lock lock(s.mutex);
    s.totals.lookupFailure = st;
    return st;
}

// Picks an unused number; the caller must hold the lock until the number is stored, or two callers
// could get the same one. When the 32-bit counter wraps to 0 it restarts at 0x1000, and numbers
// still in use are passed over, so 0xFFFFFFFF is followed by 0x1000 or the next free number after
// it.
std::uint32_t newName(State &s)
{
    for (;;) {
        std::uint32_t n = s.nextName++;
        if (s.nextName == 0) s.nextName = 0x1000;
        if (n != 0 && n != kTaskSelf && !s.handles.count(n) && !s.ports.count(n)) return n;
    }
}

io_object_t addHandle(HandleEntry entry)
{
    State &s = state();
    Lock lock(s.mutex);
    std::uint32_t n = newName(s);
    s.handles.emplace(n, std::move(entry));
    ++s.totals.handlesObtained;
    return n;
}

// Stamps the entry with the device's identity, appends it to the transcript and passes it to the
// sink. With a null device the identity fields keep what the caller put in them.
void record(TranscriptEntry entry, const Device *device)
{
    if (device) {
        entry.vendorId = device->vendorId();
        entry.productId = device->productId();
        entry.bus = device->busNumber();
        entry.address = device->deviceAddress();
        entry.port = device->portPath();
    }
    State &s = state();
    std::function<void(const TranscriptEntry &)> sink;
    {
        Lock lock(s.mutex);
        s.transcript.push_back(entry);
        // The sink is copied under the lock and called after it is released. It can therefore call
        // back into these services or be slow without holding up other threads, and replacing it
        // meanwhile does not destroy the copy in use.
        sink = s.sink;
    }
    if (sink) sink(entry);
}

TranscriptEntry entryOf(EntryKind kind, Status status, bool planned)
{
    TranscriptEntry e;
    e.kind = kind;
    e.status = status;
    e.planned = planned;
    return e;
}

// Turns a caller's pointer into its object, or nullptr when it is null, not registered, or of
// another kind. The kind check keeps a device pointer from being used with an interface method.
ObjectImpl *implOf(void *self, ObjectKind kind)
{
    if (!self) return nullptr;
    auto *h = static_cast<ObjectHeader *>(self);
    State &s = state();
    Lock lock(s.mutex);
    // The order matters: h is only an address until the set confirms it, and the short circuit
    // keeps h->impl from being read for an unknown pointer.
    if (!s.objects.count(h) || h->impl->kind != kind) return nullptr;
    return h->impl;
}

// Frees an object at its last reference; an open device or claimed interface is closed first.
void freeObject(ObjectImpl *impl)
{
    State &s = state();
    bool wasOpen = false;
    {
        Lock lock(s.mutex);
        // Unregistering comes first, so from here on a lookup of this pointer fails while the
        // device is being closed and the memory released.
        s.objects.erase(&impl->header);
        wasOpen = impl->open;
        if (wasOpen) ++s.totals.closedOnFree;
        impl->open = false;
    }
    // The backend is called without the lock, since closing may take time. A plug-in is never
    // opened, so it passes through here without touching its device.
    if (wasOpen && impl->device) {
        if (impl->kind == ObjectKind::Device) impl->device->close();
        if (impl->kind == ObjectKind::Interface) impl->device->releaseInterface(impl->interfaceNumber);
    }
    delete impl;
}

// IUnknown, shared by all three kinds of object.
ULONG addRef(void *self)
{
    if (auto fault = qd::calls::enter("AddRef")) return *fault;  // no reference added
    State &s = state();
    Lock lock(s.mutex);
    auto *h = static_cast<ObjectHeader *>(self);
    if (!self || !s.objects.count(h)) return 0;
    return ++h->impl->refs;
}

// A planned fault changes only the returned number; the reference is dropped all the same, so a
// test that injects one does not leak the object. Without a fault the result is the count left,
// and 0 means the object is gone.
ULONG release(void *self)
{
    auto fault = qd::calls::enter("Release");
    State &s = state();
    auto *h = static_cast<ObjectHeader *>(self);
    ObjectImpl *impl = nullptr;
    ULONG left = 0;
    {
        // The lock covers the lookup and the decrement and ends before freeObject(), which calls
        // the backend and must not do so while this thread still holds the mutex.
        Lock lock(s.mutex);
        if (!self || !s.objects.count(h)) return fault ? *fault : 0;
        impl = h->impl;
        left = --impl->refs;
    }
    if (left == 0) freeObject(impl);
    return fault ? *fault : left;
}

CFUUIDBytes bytesOf(CFUUIDRef uuid) { return CFUUIDGetUUIDBytes(uuid); }

bool sameBytes(const CFUUIDBytes &a, const CFUUIDBytes &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Declared ahead because plugInQuery() needs their addresses, while the tables themselves can be
// defined only after the functions they list.
extern const IOUSBDeviceInterface kDeviceTable;
extern const IOUSBInterfaceInterface kInterfaceTable;

// Creates and registers an object with one reference, which belongs to the caller. The device and
// interface number are left for the caller to fill in before the pointer is given out. Plug-ins
// are totalled apart from device and interface objects.
ObjectImpl *newObject(ObjectKind kind, const void *table)
{
    auto *impl = new ObjectImpl;
    impl->kind = kind;
    impl->header.table = table;
    impl->header.impl = impl;
    State &s = state();
    Lock lock(s.mutex);
    s.objects.insert(&impl->header);
    if (kind == ObjectKind::PlugIn)
        ++s.totals.plugInsObtained;
    else
        ++s.totals.objectsObtained;
    return impl;
}

// Serves device and interface objects, which answer to just their own interface ID: a match
// returns the same pointer with one more reference, which the caller must release. The output is
// nulled first, so a failure never leaves an old pointer behind.
HRESULT objectQuery(void *self, REFIID iid, LPVOID *ppv)
{
    auto fault = qd::calls::enter("QueryInterface");
    if (ppv) *ppv = nullptr;
    if (fault) return static_cast<HRESULT>(*fault);
    if (!ppv) return E_NOINTERFACE;
    State &s = state();
    Lock lock(s.mutex);
    auto *h = static_cast<ObjectHeader *>(self);
    if (!self || !s.objects.count(h)) return E_NOINTERFACE;
    ObjectImpl *impl = h->impl;
    CFUUIDBytes want = impl->kind == ObjectKind::Device ? bytesOf(kIOUSBDeviceInterfaceID)
                                                        : bytesOf(kIOUSBInterfaceInterfaceID);
    if (!sameBytes(iid, want)) return E_NOINTERFACE;
    ++impl->refs;
    *ppv = self;
    return S_OK;
}

// Asked for the plug-in ID it returns itself with another reference; asked for a device or
// interface ID it makes a new object with its own count. Two such queries give two independent
// objects on the same device, each with its own open state.
HRESULT plugInQuery(void *self, REFIID iid, LPVOID *ppv)
{
    auto fault = qd::calls::enter("QueryInterface");
    if (ppv) *ppv = nullptr;
    if (fault) return static_cast<HRESULT>(*fault);
    if (!ppv) return E_NOINTERFACE;
    ObjectImpl *plug = implOf(self, ObjectKind::PlugIn);
    if (!plug) return E_NOINTERFACE;
    if (sameBytes(iid, bytesOf(kIOCFPlugInInterfaceID))) {
        Lock lock(state().mutex);
        ++plug->refs;
        *ppv = self;
        return S_OK;
    }
    const bool wantDevice = sameBytes(iid, bytesOf(kIOUSBDeviceInterfaceID));
    const bool wantInterface = sameBytes(iid, bytesOf(kIOUSBInterfaceInterfaceID));
    // The requested table must suit the handle the plug-in was made from: a device plug-in refuses
    // the interface ID and an interface plug-in refuses the device ID.
    if (!(wantDevice && !plug->forInterface) && !(wantInterface && plug->forInterface)) return E_NOINTERFACE;
    ObjectImpl *obj = wantDevice ? newObject(ObjectKind::Device, &kDeviceTable)
                                 : newObject(ObjectKind::Interface, &kInterfaceTable);
    // The new object takes its own share of the device, so the plug-in can be destroyed straight
    // after the query and the object keeps working.
    obj->device = plug->device;
    obj->interfaceNumber = plug->interfaceNumber;
    *ppv = &obj->header;
    return S_OK;
}

const IOCFPlugInInterface kPlugInTable = {
    ._reserved = nullptr,
    .QueryInterface = plugInQuery,
    .AddRef = addRef,
    .Release = release,
    .version = 1,
    .revision = 0,
};

// The opening of a call that goes into the transcript: with a fault planned
// for it, the call does nothing but record e with the fault's status, marked
// planned (on the object's device, when self is one), and end with the fault.
std::optional<Status> plannedFault(const std::optional<std::uint32_t> &fault, TranscriptEntry e, const ObjectImpl *o)
{
    if (!fault) return std::nullopt;
    e.status = *fault;
    e.planned = true;
    if (o) record(e, o->device.get());
    return *fault;
}

// Status of a clean-up call: its effect has happened; a planned fault only changes the status.
Status cleanupStatus(const std::optional<std::uint32_t> &fault, Status own) { return fault ? *fault : own; }

// ---- Device table ----

IOReturn deviceOpen(void *self)
{
    auto fault = qd::calls::enter("USBDeviceOpen");
    ObjectImpl *o = implOf(self, ObjectKind::Device);
    if (auto st = plannedFault(fault, entryOf(EntryKind::DeviceOpen, 0, false), o)) return *st;
    if (!o) return kIOReturnBadArgument;
    // The conditions are tested in order: an object already open gets exclusive access even after
    // an abort, and the backend is asked only when neither earlier case applies. Failed attempts
    // are recorded too.
    Status st = o->open ? kIOReturnExclusiveAccess : aborted() ? kIOReturnAborted : o->device->open();
    if (st == kOk) {
        Lock lock(state().mutex);
        o->open = true;
        ++state().totals.devicesOpened;
    }
    record(entryOf(EntryKind::DeviceOpen, st, false), o->device.get());
    return st;
}

// The opposite of an open under a planned fault: the device is really closed and the object marked
// closed, and the fault only replaces the status. The object becomes closed even if the backend
// reports an error, so a second close returns not open.
IOReturn deviceClose(void *self)
{
    auto fault = qd::calls::enter("USBDeviceClose");
    ObjectImpl *o = implOf(self, ObjectKind::Device);
    if (!o) return cleanupStatus(fault, kIOReturnBadArgument);
    Status st = kIOReturnNotOpen;
    if (o->open) {
        st = o->device->close();
        Lock lock(state().mutex);
        o->open = false;
    }
    st = cleanupStatus(fault, st);
    record(entryOf(EntryKind::DeviceClose, st, fault.has_value()), o->device.get());
    return st;
}

IOReturn deviceConfigCount(void *self, UInt8 *numConfig)
{
    auto fault = qd::calls::enter("GetNumberOfConfigurations");
    if (fault) return *fault;
    ObjectImpl *o = implOf(self, ObjectKind::Device);
    if (!o || !numConfig) return kIOReturnBadArgument;
    std::uint8_t n = 0;
    Status st = o->device->configurationCount(&n);
    if (st == kOk) *numConfig = n;
    return st;
}

// Returns a pointer into a copy kept by this object, so the caller must not free it and must not
// use it after the object's last release. The backend is asked once per index; later calls return
// the same pointer.
IOReturn deviceConfigDescriptor(void *self, UInt8 index, IOUSBConfigurationDescriptorPtr *desc)
{
    auto fault = qd::calls::enter("GetConfigurationDescriptorPtr");
    if (desc) *desc = nullptr;
    if (fault) return *fault;
    ObjectImpl *o = implOf(self, ObjectKind::Device);
    if (!o || !desc) return kIOReturnBadArgument;
    {
        Lock lock(state().mutex);
        auto it = o->descriptors.find(index);
        if (it != o->descriptors.end()) {
            *desc = reinterpret_cast<IOUSBConfigurationDescriptorPtr>(it->second.data());
            return kOk;
        }
    }
    std::vector<std::uint8_t> raw;
    Status st = o->device->configurationDescriptor(index, &raw);
    if (st != kOk) return st;
    // The caller will read the result as a configuration header, so anything shorter than that
    // structure is refused, and nothing is kept for the index, which lets a later call try again.
    if (raw.size() < sizeof(IOUSBConfigurationDescriptor)) return kIOReturnError;
    Lock lock(state().mutex);
    auto &kept = o->descriptors[index];
    kept = std::move(raw);
    *desc = reinterpret_cast<IOUSBConfigurationDescriptorPtr>(kept.data());
    return kOk;
}

IOReturn deviceSetConfiguration(void *self, UInt8 value)
{
    auto fault = qd::calls::enter("SetConfiguration");
    ObjectImpl *o = implOf(self, ObjectKind::Device);
    TranscriptEntry e = entryOf(EntryKind::SetConfiguration, 0, false);
    e.value = value;
    if (auto st = plannedFault(fault, e, o)) return *st;
    if (!o) return kIOReturnBadArgument;
    Status st = !o->open ? kIOReturnNotOpen : aborted() ? kIOReturnAborted : o->device->setConfiguration(value);
    if (st == kOk) {
        Lock lock(state().mutex);
        o->configurationSet = value;
    }
    e.status = st;
    record(e, o->device.get());
    return st;
}

// want is 16 bits wide and have only 8, which leaves room for a don't-care value that no
// descriptor byte can equal.
bool fieldMatches(UInt16 want, std::uint8_t have) { return want == kIOUSBFindInterfaceDontCare || want == have; }

// Builds an iterator over the device's interface numbers, narrowed by the request. The device must
// be open through this object. The caller owns the returned handle and releases it with
// IOObjectRelease().
IOReturn deviceInterfaceIterator(void *self, IOUSBFindInterfaceRequest *req, io_iterator_t *iter)
{
    auto fault = qd::calls::enter("CreateInterfaceIterator");
    if (iter) *iter = IO_OBJECT_NULL;
    if (fault) return *fault;
    ObjectImpl *o = implOf(self, ObjectKind::Device);
    if (!o || !req || !iter) return kIOReturnBadArgument;
    if (!o->open) return kIOReturnNotOpen;
    std::vector<std::uint8_t> numbers;
    Status st = o->device->interfaceNumbers(&numbers);
    if (st != kOk) return st;

    // With every field set to don't care, the descriptors are not read at all, so an unfiltered
    // request works even when they cannot be fetched.
    const bool filtered = req->bInterfaceClass != kIOUSBFindInterfaceDontCare ||
                          req->bInterfaceSubClass != kIOUSBFindInterfaceDontCare ||
                          req->bInterfaceProtocol != kIOUSBFindInterfaceDontCare ||
                          req->bAlternateSetting != kIOUSBFindInterfaceDontCare;
    std::vector<descriptor::Setting> settings;
    if (filtered) {
        // The active configuration's descriptor: the one this object set, else index 0.
        std::uint8_t count = 0;
        if (o->device->configurationCount(&count) == kOk) {
            for (std::uint8_t i = 0; i < count; ++i) {
                std::vector<std::uint8_t> raw;
                if (o->device->configurationDescriptor(i, &raw) != kOk) continue;
                std::optional<descriptor::Configuration> c = descriptor::readConfiguration(raw);
                if (!c) continue;
                // Compares values, not positions. If configurations at index 0 and 1 have values 1
                // and 2 and this object set 2, index 1 is used; if it set none, index 0 is. If no
                // descriptor qualifies, settings stays empty and the filtered iterator comes out
                // empty with a success status.
                if (!o->configurationSet ? i == 0 : c->header.bConfigurationValue == *o->configurationSet) {
                    settings = std::move(c->settings);
                    break;
                }
            }
        }
    }
    IteratorState it;
    for (std::uint8_t n : numbers) {
        if (filtered) {
            // One alternate setting must satisfy all the fields together; a class from one setting
            // and a protocol from another do not add up to a match. Looping over numbers outside
            // keeps an interface with several matching settings from being listed more than once.
            bool any = std::any_of(settings.begin(), settings.end(), [&](const descriptor::Setting &s) {
                const descriptor::InterfaceDescriptor &d = s.interface;
                return d.bInterfaceNumber == n && fieldMatches(req->bInterfaceClass, d.bInterfaceClass) &&
                       fieldMatches(req->bInterfaceSubClass, d.bInterfaceSubClass) &&
                       fieldMatches(req->bInterfaceProtocol, d.bInterfaceProtocol) &&
                       fieldMatches(req->bAlternateSetting, d.bAlternateSetting);
            });
            if (!any) continue;
        }
        it.items.push_back(IteratorItem{o->device, true, n});
    }
    *iter = addHandle(std::move(it));
    return kOk;
}

const IOUSBDeviceInterface kDeviceTable = {
    ._reserved = nullptr,
    .QueryInterface = objectQuery,
    .AddRef = addRef,
    .Release = release,
    .USBDeviceOpen = deviceOpen,
    .USBDeviceClose = deviceClose,
    .GetNumberOfConfigurations = deviceConfigCount,
    .GetConfigurationDescriptorPtr = deviceConfigDescriptor,
    .SetConfiguration = deviceSetConfiguration,
    .CreateInterfaceIterator = deviceInterfaceIterator,
};

// ---- Interface table ----

IOReturn interfaceOpen(void *self)
{
    auto fault = qd::calls::enter("USBInterfaceOpen");
    ObjectImpl *o = implOf(self, ObjectKind::Interface);
    TranscriptEntry e = entryOf(EntryKind::InterfaceOpen, 0, false);
    if (o) e.interfaceNumber = o->interfaceNumber;
    if (auto st = plannedFault(fault, e, o)) return *st;
    if (!o) return kIOReturnBadArgument;
    // As with a device, an object that is already open is refused before the abort flag or the
    // backend is consulted. Claiming does not need a device object to be open here; that is left
    // to the backend.
    Status st = o->open     ? kIOReturnExclusiveAccess
                : aborted() ? kIOReturnAborted
                            : o->device->claimInterface(o->interfaceNumber);
    if (st == kOk) {
        Lock lock(state().mutex);
        o->open = true;
        ++state().totals.interfacesClaimed;
    }
    e.status = st;
    record(e, o->device.get());
    return st;
}

// Like deviceClose(), releases the interface and marks it closed even when a fault is planned,
// then reports the fault as the status.
IOReturn interfaceClose(void *self)
{
    auto fault = qd::calls::enter("USBInterfaceClose");
    ObjectImpl *o = implOf(self, ObjectKind::Interface);
    if (!o) return cleanupStatus(fault, kIOReturnBadArgument);
    Status st = kIOReturnNotOpen;
    if (o->open) {
        st = o->device->releaseInterface(o->interfaceNumber);
        Lock lock(state().mutex);
        o->open = false;
    }
    st = cleanupStatus(fault, st);
    TranscriptEntry e = entryOf(EntryKind::InterfaceClose, st, fault.has_value());
    e.interfaceNumber = o->interfaceNumber;
    record(e, o->device.get());
    return st;
}

// The open interface object, or a status saying why not.
ObjectImpl *openInterface(void *self, Status *st)
{
    ObjectImpl *o = implOf(self, ObjectKind::Interface);
    *st = !o ? kIOReturnBadArgument : !o->open ? kIOReturnNotOpen : kOk;
    return *st == kOk ? o : nullptr;
}

IOReturn interfaceNumEndpoints(void *self, UInt8 *count)
{
    auto fault = qd::calls::enter("GetNumEndpoints");
    if (fault) return *fault;
    Status st;
    ObjectImpl *o = openInterface(self, &st);
    if (!o) return st;
    if (!count) return kIOReturnBadArgument;
    std::vector<EndpointInfo> eps;
    st = o->device->currentEndpoints(o->interfaceNumber, &eps);
    // The result must fit in a UInt8, so a longer list is reported as 255 instead of wrapping; 256
    // would otherwise read as 0. On failure *count is left untouched.
    if (st == kOk) *count = static_cast<UInt8>(std::min<std::size_t>(eps.size(), 255));
    return st;
}

IOReturn interfaceSetAlt(void *self, UInt8 setting)
{
    auto fault = qd::calls::enter("SetAlternateInterface");
    // Looked up without requiring it to be open, so that a call on a closed interface is still
    // recorded against its device; openInterface() below decides whether the operation may go
    // ahead.
    ObjectImpl *any = implOf(self, ObjectKind::Interface);
    TranscriptEntry e = entryOf(EntryKind::AltSetting, 0, false);
    e.value = setting;
    if (any) e.interfaceNumber = any->interfaceNumber;
    if (auto st = plannedFault(fault, e, any)) return *st;
    Status st;
    ObjectImpl *o = openInterface(self, &st);
    if (o) st = aborted() ? kIOReturnAborted : o->device->setAltSetting(o->interfaceNumber, setting);
    e.status = st;
    if (any) record(e, any->device.get());
    return st;
}

// The endpoint of pipe n (1-based) of the current setting.
Status pipeEndpoint(ObjectImpl *o, UInt8 pipeRef, EndpointInfo *ep)
{
    if (pipeRef == 0) return kIOReturnBadArgument;
    std::vector<EndpointInfo> eps;
    Status st = o->device->currentEndpoints(o->interfaceNumber, &eps);
    if (st != kOk) return st;
    if (pipeRef > eps.size()) return kIOReturnBadArgument;
    *ep = eps[pipeRef - 1];
    return kOk;
}

IOReturn interfacePipeProperties(void *self, UInt8 pipeRef, UInt8 *direction, UInt8 *number, UInt8 *transferType,
                                 UInt16 *maxPacketSize, UInt8 *interval)
{
    auto fault = qd::calls::enter("GetPipeProperties");
    if (fault) return *fault;
    Status st;
    ObjectImpl *o = openInterface(self, &st);
    if (!o) return st;
    EndpointInfo ep;
    st = pipeEndpoint(o, pipeRef, &ep);
    if (st != kOk) return st;
    // Each output is optional: a null pointer just skips that property.
    if (direction) *direction = ep.direction();
    if (number) *number = ep.number();
    if (transferType) *transferType = ep.transferType;
    if (maxPacketSize) *maxPacketSize = ep.maxPacketSize;
    if (interval) *interval = ep.interval;
    return kOk;
}

// Sends a control request on pipe 0 of an open interface. The transfer runs through a private
// buffer, and the outcome goes to the transcript with the setup packet and the bytes sent or
// received.
IOReturn interfaceControl(void *self, UInt8 pipeRef, IOUSBDevRequest *req)
{
    auto fault = qd::calls::enter("ControlRequest");
    ObjectImpl *any = implOf(self, ObjectKind::Interface);
    if (!req) return fault ? *fault : kIOReturnBadArgument;
    SetupPacket setup{req->bmRequestType, req->bRequest, req->wValue, req->wIndex, req->wLength};
    // The top bit of bmRequestType gives the direction: 0xC0 is device to host and 0x40 host to
    // device.
    const bool in = (setup.bmRequestType & 0x80) != 0;
    TranscriptEntry e = entryOf(in ? EntryKind::ControlIn : EntryKind::ControlOut, 0, false);
    e.setup = setup;
    e.pipe = pipeRef;
    auto *user = static_cast<std::uint8_t *>(req->pData);
    // Outgoing data is recorded before any check, so a request that is refused, aborted or hit by
    // a planned fault still shows what would have been sent. Incoming data is added after the
    // transfer.
    if (!in && user) e.data.assign(user, user + setup.wLength);
    req->wLenDone = 0;
    if (auto st = plannedFault(fault, e, any)) return *st;
    Status st;
    ObjectImpl *o = openInterface(self, &st);
    // Only the default pipe is accepted, and a nonzero length needs a buffer. A zero length with a
    // null pData is valid, as for a request without a data stage.
    if (o && (pipeRef != 0 || (setup.wLength > 0 && !user))) st = kIOReturnBadArgument;
    if (st == kOk && aborted()) st = kIOReturnAborted;
    if (st == kOk) {
        std::vector<std::uint8_t> buf(setup.wLength);
        if (!in && setup.wLength) std::memcpy(buf.data(), user, setup.wLength);
        std::uint32_t done = 0;
        st = o->device->controlTransfer(setup, buf.data(), &done, gControlTimeout.load());
        // A backend count above the buffer is cut to its size before anything is copied, so
        // neither buffer is overrun. For wLength 8 and a count of 10, 8 bytes are delivered and a
        // success becomes an overrun; an earlier error is kept.
        if (done > setup.wLength) {
            done = setup.wLength;
            if (st == kOk) st = kIOReturnOverrun;
        }
        // Bytes that arrived are handed over even when the status is an error, so the caller
        // should look at wLenDone as well as the result.
        if (in && done) {
            std::memcpy(user, buf.data(), done);
            e.data.assign(buf.begin(), buf.begin() + done);
        }
        req->wLenDone = done;
    }
    e.status = st;
    if (any) record(e, any->device.get());
    return st;
}

// On entry *size is the room in buf, on return the number of bytes delivered. It becomes 0
// whenever no transfer was attempted, so a caller never mistakes the old capacity for received
// data.
IOReturn interfaceRead(void *self, UInt8 pipeRef, void *buf, UInt32 *size)
{
    auto fault = qd::calls::enter("ReadPipe");
    ObjectImpl *any = implOf(self, ObjectKind::Interface);
    TranscriptEntry e = entryOf(EntryKind::ReadPipe, 0, false);
    e.pipe = pipeRef;
    if (fault && size) *size = 0;
    if (auto st = plannedFault(fault, e, any)) return *st;
    Status st;
    ObjectImpl *o = openInterface(self, &st);
    EndpointInfo ep;
    // A null buf is allowed when *size is 0, because nothing will be copied. Each later check runs
    // only while st is still good, so the first problem found is the one reported.
    if (o && (!size || (*size && !buf))) st = kIOReturnBadArgument;
    if (st == kOk) st = pipeEndpoint(o, pipeRef, &ep);
    // ep is filled in only when pipeEndpoint() succeeded, hence the status test first. Reading
    // needs an IN endpoint, direction 1, that is not a control endpoint.
    if (st == kOk && (ep.direction() != 1 || ep.transferType == kUSBControl)) st = kIOReturnBadArgument;
    if (st == kOk && aborted()) st = kIOReturnAborted;
    if (st == kOk) {
        e.endpoint = ep.address;
        std::vector<std::uint8_t> tmp(*size);
        std::uint32_t len = *size;
        st = o->device->readEndpoint(ep, tmp.data(), &len, gReadTimeout.load());
        // The same cut as in interfaceControl(): with room for 64 and a reported 70, 64 bytes are
        // copied and success turns into an overrun. A partial read that ended in an error, such as
        // a timeout, still delivers its bytes.
        if (len > *size) {
            len = *size;
            if (st == kOk) st = kIOReturnOverrun;
        }
        if (len) std::memcpy(buf, tmp.data(), len);
        e.data.assign(tmp.begin(), tmp.begin() + len);
        *size = len;
    } else if (size) {
        *size = 0;
    }
    e.status = st;
    if (any) record(e, any->device.get());
    return st;
}

const IOUSBInterfaceInterface kInterfaceTable = {
    ._reserved = nullptr,
    .QueryInterface = objectQuery,
    .AddRef = addRef,
    .Release = release,
    .USBInterfaceOpen = interfaceOpen,
    .USBInterfaceClose = interfaceClose,
    .GetNumEndpoints = interfaceNumEndpoints,
    .SetAlternateInterface = interfaceSetAlt,
    .GetPipeProperties = interfacePipeProperties,
    .ControlRequest = interfaceControl,
    .ReadPipe = interfaceRead,
};

// ---- Matching ----

std::optional<long> numberValue(CFDictionaryRef dict, const char *key)
{
    CFTypeRef v = CFDictionaryGetValue(dict, QDConstantString(key));
    if (!v) return std::nullopt;
    SInt64 n = -1;  // a value that is not a number matches nothing
    if (CFGetTypeID(v) == CFNumberGetTypeID()) CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n);
    return n;
}

bool classIsUsbDevice(CFDictionaryRef dict)
{
    CFTypeRef v = CFDictionaryGetValue(dict, QDConstantString("IOProviderClass"));
    if (!v || CFGetTypeID(v) != CFStringGetTypeID()) return false;
    char name[64];
    // A name too long for the buffer makes the conversion fail, which counts as another class;
    // that cannot hide a match, since the wanted name is far shorter than 64 bytes.
    return CFStringGetCString(static_cast<CFStringRef>(v), name, sizeof name, kCFStringEncodingUTF8) &&
           std::strcmp(name, "IOUSBDevice") == 0;
}

}  // namespace

// ---- C++ side: backend, timeouts, counters, transcript ----

void setBackend(std::shared_ptr<Backend> backend)
{
    State &s = state();
    Lock lock(s.mutex);
    s.backend = std::move(backend);
}

std::shared_ptr<Backend> currentBackend()
{
    State &s = state();
    Lock lock(s.mutex);
    return s.backend;
}

void setTimeouts(unsigned controlMs, unsigned readMs)
{
    gControlTimeout = controlMs;
    gReadTimeout = readMs;
}
unsigned controlTimeoutMs() { return gControlTimeout.load(); }

void recordEntry(TranscriptEntry entry, const Device *device) { record(std::move(entry), device); }

void setDeviceFilter(std::function<bool(const Device &)> accept)
{
    State &s = state();
    Lock lock(s.mutex);
    s.filter = std::move(accept);
}

// Touches nothing but the lock-free flag, which is what allows a signal handler to call it. The
// flag stays set, refusing new opens, transfers and lookups, until clearAbort().
void requestAbort() { gAbort.store(true, std::memory_order_relaxed); }
bool abortRequested() { return aborted(); }
void clearAbort() { gAbort.store(false, std::memory_order_relaxed); }
unsigned readTimeoutMs() { return gReadTimeout.load(); }

// Combines running totals with figures counted on the spot from the handle, object and port
// containers, all under one lock so they agree with each other. What remains nonzero among the
// live figures shows what a caller has not yet released.
Counters counters()
{
    State &s = state();
    Lock lock(s.mutex);
    Counters c = s.totals;
    for (const auto &[name, entry] : s.handles) {
        if (std::holds_alternative<DeviceRef>(entry)) ++c.deviceHandles;
        if (std::holds_alternative<InterfaceRef>(entry)) ++c.interfaceHandles;
        if (std::holds_alternative<IteratorState>(entry)) ++c.iteratorHandles;
    }
    for (ObjectHeader *h : s.objects) {
        const ObjectImpl &o = *h->impl;
        if (o.kind == ObjectKind::PlugIn) {
            ++c.plugIns;
            // Plug-ins are counted on their own and leave the loop here, so their references are
            // not part of objectReferences.
            continue;
        }
        ++c.objects;
        c.objectReferences += o.refs;
        if (o.open && o.kind == ObjectKind::Device) ++c.openDevices;
        if (o.open && o.kind == ObjectKind::Interface) ++c.claimedInterfaces;
    }
    c.ports = static_cast<int>(s.ports.size());
    return c;
}

// Clears the running totals and the stored lookup failure. Live handles, objects and ports are
// untouched and still appear in the next counters().
void resetTotals()
{
    State &s = state();
    Lock lock(s.mutex);
    s.totals = Counters{};
}

std::vector<TranscriptEntry> transcript()
{
    State &s = state();
    Lock lock(s.mutex);
    return s.transcript;
}

void clearTranscript()
{
    State &s = state();
    Lock lock(s.mutex);
    s.transcript.clear();
}

void setTranscriptSink(std::function<void(const TranscriptEntry &)> sink)
{
    State &s = state();
    Lock lock(s.mutex);
    s.sink = std::move(sink);
}

}  // namespace qd::usb

using namespace qd::usb;

// ---- C side ----

extern "C" {

mach_port_t mach_task_self(void) { return kTaskSelf; }

// Each success creates a new port name that the caller must give back with mach_port_deallocate().
// Faults and aborts are noted as lookup failures, whereas a null port argument is the caller's
// mistake and is not.
kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t *port)
{
    (void)bootstrapPort;
    auto fault = qd::calls::enter("IOMasterPort");
    if (port) *port = MACH_PORT_NULL;
    if (fault) return lookupFailed(*fault);
    if (!port) return kIOReturnBadArgument;
    if (aborted()) return lookupFailed(kIOReturnAborted);
    State &s = state();
    Lock lock(s.mutex);
    mach_port_t p = newName(s);
    s.ports.insert(p);
    ++s.totals.portsObtained;
    *port = p;
    return kOk;
}

kern_return_t mach_port_deallocate(mach_port_t task, mach_port_t name)
{
    auto fault = qd::calls::enter("mach_port_deallocate");
    State &s = state();
    Lock lock(s.mutex);
    Status st = kOk;
    // The task is tested first, so a wrong task never erases the port. An unknown name, or one
    // already given back, erases nothing and is a bad argument.
    if (task != kTaskSelf || !s.ports.erase(name)) st = kIOReturnBadArgument;
    return cleanupStatus(fault, st);
}

CFMutableDictionaryRef IOServiceMatching(const char *className)
{
    if (qd::calls::enter("IOServiceMatching")) return nullptr;
    if (!className) return nullptr;
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
    if (!dict) return nullptr;
    CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, className, kCFStringEncodingUTF8);
    if (!name) {
        CFRelease(dict);
        return nullptr;
    }
    CFDictionarySetValue(dict, QDConstantString("IOProviderClass"), name);
    CFRelease(name);
    return dict;
}

// Finds the devices that fit the dictionary and the device filter and returns an iterator over
// them. Finding none is a success with an empty iterator; a backend that cannot list its devices
// is an error stored through lookupFailed().
kern_return_t IOServiceGetMatchingServices(mach_port_t port, CFDictionaryRef matching, io_iterator_t *existing)
{
    auto fault = qd::calls::enter("IOServiceGetMatchingServices");
    if (existing) *existing = IO_OBJECT_NULL;
    // The dictionary is ours now, whatever happens.
    struct Releaser {
        CFDictionaryRef d;
        ~Releaser()
        {
            if (d) CFRelease(d);
        }
    } releaser{matching};
    if (fault) return lookupFailed(*fault);
    if (!matching || !existing) return kIOReturnBadArgument;
    if (aborted()) return lookupFailed(kIOReturnAborted);
    {
        State &s = state();
        Lock lock(s.mutex);
        // A null port is accepted as the default; any other must be one that IOMasterPort() issued
        // and that has not been deallocated.
        if (port != MACH_PORT_NULL && !s.ports.count(port)) return kIOReturnBadArgument;
    }
    std::vector<std::shared_ptr<Device>> all;
    // No backend at all is treated as an empty bus, not as a failure.
    if (auto backend = currentBackend()) {
        Status st = backend->devices(&all);
        if (st != kOk) return lookupFailed(st);
    }
    std::function<bool(const Device &)> accept;
    {
        State &s = state();
        Lock lock(s.mutex);
        // The filter is copied out so that it runs without the lock, like the transcript sink.
        accept = s.filter;
    }
    IteratorState it;
    // Another provider class, or none, leaves the iterator empty and the call still succeeds.
    if (classIsUsbDevice(matching)) {
        auto vendor = numberValue(matching, "idVendor");
        auto product = numberValue(matching, "idProduct");
        for (auto &d : all) {
            if (!d || (vendor && *vendor != d->vendorId()) || (product && *product != d->productId())) continue;
            if (accept && !accept(*d)) continue;
            record(entryOf(EntryKind::DeviceMatched, 0, false), d.get());
            it.items.push_back(IteratorItem{d, false, 0});
        }
    }
    *existing = addHandle(std::move(it));
    return kOk;
}

// Each call makes a fresh handle that the caller must release separately from the iterator. A null
// result can mean an unknown handle, one that is not an iterator, the end of the list or a planned
// fault.
io_object_t IOIteratorNext(io_iterator_t iterator)
{
    if (qd::calls::enter("IOIteratorNext")) return IO_OBJECT_NULL;
    State &s = state();
    Lock lock(s.mutex);
    auto h = s.handles.find(iterator);
    if (h == s.handles.end()) return IO_OBJECT_NULL;
    auto *it = std::get_if<IteratorState>(&h->second);
    if (!it || it->next >= it->items.size()) return IO_OBJECT_NULL;
    // The item is copied and next advanced before addHandle() puts a new entry into the map that
    // holds this iterator.
    const IteratorItem item = it->items[it->next++];
    if (item.isInterface) return addHandle(InterfaceRef{item.device, item.number});
    return addHandle(DeviceRef{item.device});
}

kern_return_t IOObjectRelease(io_object_t object)
{
    auto fault = qd::calls::enter("IOObjectRelease");
    State &s = state();
    // Dropping the entry may destroy the last share of a device, and that destructor could run
    // backend code; moving the entry out keeps this from happening under the mutex.
    HandleEntry gone;  // destroyed after the lock is given back
    Status st = kOk;
    {
        Lock lock(s.mutex);
        auto h = s.handles.find(object);
        if (h == s.handles.end()) {
            st = kIOReturnBadArgument;
        } else {
            gone = std::move(h->second);
            s.handles.erase(h);
        }
    }
    return cleanupStatus(fault, st);
}

// Makes a plug-in for a device or interface handle. It takes its own share of the device, so the
// service handle may be released right afterwards. The score is reported as 0.
kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType, CFUUIDRef interfaceType,
                                                IOCFPlugInInterface ***theInterface, SInt32 *theScore)
{
    auto fault = qd::calls::enter("IOCreatePlugInInterfaceForService");
    if (theInterface) *theInterface = nullptr;
    if (theScore) *theScore = 0;
    if (fault) return *fault;
    if (!theInterface || !pluginType || !interfaceType) return kIOReturnBadArgument;
    std::shared_ptr<Device> device;
    bool forInterface = false;
    std::uint8_t number = 0;
    {
        State &s = state();
        Lock lock(s.mutex);
        auto h = s.handles.find(service);
        if (h == s.handles.end()) return kIOReturnBadArgument;
        if (auto *d = std::get_if<DeviceRef>(&h->second)) {
            device = d->device;
        } else if (auto *i = std::get_if<InterfaceRef>(&h->second)) {
            device = i->device;
            number = i->number;
            forInterface = true;
        } else {
            // An iterator handle is a valid number but not a service, so no plug-in can be made
            // from it.
            return kIOReturnBadArgument;
        }
    }
    // The user-client type must suit the handle: a device handle with the interface type, or the
    // reverse, is unsupported, as is any interface type other than the plug-in one.
    CFUUIDBytes want = bytesOf(forInterface ? kIOUSBInterfaceUserClientTypeID : kIOUSBDeviceUserClientTypeID);
    if (!sameBytes(bytesOf(pluginType), want) || !sameBytes(bytesOf(interfaceType), bytesOf(kIOCFPlugInInterfaceID)))
        return kIOReturnUnsupported;
    ObjectImpl *plug = newObject(ObjectKind::PlugIn, &kPlugInTable);
    plug->forInterface = forInterface;
    plug->device = std::move(device);
    plug->interfaceNumber = number;
    *theInterface = reinterpret_cast<IOCFPlugInInterface **>(&plug->header);
    return kOk;
}

// Frees the plug-in whatever its reference count, so no pointer to it may be used afterwards.
// Device and interface objects obtained from it have their own counts and stay valid. A planned
// fault changes the status, not the freeing.
kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface **interface)
{
    auto fault = qd::calls::enter("IODestroyPlugInInterface");
    ObjectImpl *plug = implOf(interface, ObjectKind::PlugIn);
    if (!plug) return cleanupStatus(fault, kIOReturnBadArgument);
    freeObject(plug);
    return cleanupStatus(fault, kOk);
}

}  // extern "C"
