#pragma once
// The port class interfaces: ports and their streams (the stand-in implements them), miniports
// and their streams (adapters implement them), service groups, the DMA channel object and the
// optional interfaces an adapter's objects may answer. Each is COM-style (platform/com): a
// QueryInterface by identifier, a reference count. Slot order follows the Parts where they give
// one. Every operation says who calls it and at which level.

#include "platform/com/unknown.h"
#include "platform/kernel/io.h"
#include "platform/portcls/descriptors.h"

struct IResourceList;
struct IServiceSink;
struct IServiceGroup;
struct IDmaChannel;
struct IPortWavePci;
struct IPortWavePciStream;
struct IMiniportWavePciStream;
struct IPortTopology;

// ---- port classes and interface identifiers

constexpr CLSID CLSID_PortWavePci = {0xB4C90A54, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
constexpr CLSID CLSID_PortWaveCyclic = {0xB4C90A2A, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
constexpr CLSID CLSID_PortTopology = {0xB4C90A32, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

constexpr IID IID_IPort = {0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
constexpr IID IID_IPortWavePci = {0xB4C90A50, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
constexpr IID IID_IPortWaveCyclic = {0xB4C90A26, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
constexpr IID IID_IPortTopology = {0xB4C90A30, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
constexpr IID IID_IPortWavePciStream = {0xB4C90A51, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
constexpr IID IID_IPortEvents = {0xA80F29C4, 0x5498, 0x11D2, {0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
constexpr IID IID_IUnregisterSubdevice = {0x16738177, 0xE199, 0x41F9, {0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21}};
constexpr IID IID_IUnregisterPhysicalConnection = {
    0x6C38E231, 0x2A0D, 0x428D, {0x81, 0xF8, 0x07, 0xCC, 0x42, 0x8B, 0xB9, 0xA4}};

constexpr IID IID_IMiniport = {0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
constexpr IID IID_IMiniportWavePci = {0xB4C90A52, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
constexpr IID IID_IMiniportWavePciStream = {
    0xB4C90A53, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
constexpr IID IID_IMiniportTopology = {0xB4C90A31, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
constexpr IID IID_IPowerNotify = {0x3DD648B8, 0x969F, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// An adapter may keep this interface of its miniports; the stand-in never asks for it.
constexpr IID IID_IAdapterPowerManagement = {
    0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};
constexpr IID IID_IServiceSink = {0x22C6AC64, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
constexpr IID IID_IServiceGroup = {0x22C6AC65, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
constexpr IID IID_IDmaChannel = {0x22C6AC61, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
constexpr IID IID_IResourceList = {0x22C6AC60, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};

// ---- resources, service groups, DMA

// The start request's resources. A USB audio adapter has none: the list the stand-in hands to the
// start routine is always empty.
struct IResourceList : IUnknown {
  virtual ULONG NumberOfEntries() = 0;
};

// Something that wants to be called when its group is notified.
struct IServiceSink : IUnknown {
  // Dispatch level, from the group's RequestService.
  virtual void RequestService() = 0;
};

// A set of sinks served together. Notify on a port (or RequestService here) calls every member's
// RequestService at dispatch level, on the notifying thread, in the order they were added.
struct IServiceGroup : IServiceSink {
  // Up to dispatch level. The group holds a reference on each member until RemoveMember. Adding a
  // member twice keeps one entry. STATUS_INSUFFICIENT_RESOURCES when the group is full.
  virtual NTSTATUS AddMember(IServiceSink* sink) = 0;
  // Up to dispatch level. Once this returns, the member's RequestService is not running and will
  // not run again from this group. Removing what is not a member does nothing.
  virtual void RemoveMember(IServiceSink* sink) = 0;
};

// The master DMA channel a WavePci port hands out. A USB device has no bus-master DMA: the object
// only satisfies the port model; it maps nothing and programs nothing.
struct IDmaChannel : IUnknown {
  virtual ULONG MaximumBufferSize() = 0;
};

using DMA_WIDTH = int32_t;  // -1: as wide as the bus (meaningless here)
using DMA_SPEED = int32_t;
using PHYSICAL_ADDRESS = LARGE_INTEGER;

// ---- ports

struct IPort : IUnknown {
  // Passive level, once, by the adapter right after PcNewPort. Binds the port to the adapter's
  // device and calls the miniport's Init (IMiniportWavePci or IMiniportTopology, by the port's
  // class) with `unknownAdapter`, `resourceList` and the port. `irp` may be null. Fails with
  // STATUS_INVALID_PARAMETER when the miniport does not answer the port's miniport interface,
  // STATUS_INVALID_DEVICE_REQUEST when already initialised or when `deviceObject` is not a port
  // class adapter's device, with the miniport's failure when its Init or GetDescription fails
  // (the port then keeps nothing of it). A bound port and its miniport hold each other until the
  // port's subdevice is unregistered or its device removed.
  virtual NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP irp, IUnknown* unknownMiniport, IUnknown* unknownAdapter,
                        IResourceList* resourceList) = 0;
};
using PPORT = IPort*;

// Events a port raises toward clients. No client enables events here, so there is no list to
// add to or to walk: both operations are accepted and do nothing.
struct IPortEvents : IUnknown {
  virtual void AddEventToEventList(PVOID eventEntry) = 0;
  virtual void GenerateEventList(const GUID* set, ULONG eventId, BOOLEAN pinEvent, ULONG pinId, BOOLEAN nodeEvent,
                                 ULONG nodeId) = 0;
};

struct IPortWavePci : IPort {
  // Up to dispatch level, usually the miniport's notification from the device's completion path.
  // Serves `serviceGroup` at once: every member's RequestService runs before this returns.
  virtual void Notify(IServiceGroup* serviceGroup) = 0;
  // Passive level, by the miniport (usually in its Init). A new inert channel (see IDmaChannel)
  // remembering `maximumLength`. STATUS_INSUFFICIENT_RESOURCES when the pool fails;
  // STATUS_INVALID_PARAMETER for an outer object (aggregation is not offered) or a zero length.
  virtual NTSTATUS NewMasterDmaChannel(IDmaChannel** dmaChannel, IUnknown* outerUnknown, POOL_TYPE poolType,
                                       IResourceList* resourceList, BOOLEAN scatterGather,
                                       BOOLEAN dma32BitAddresses, BOOLEAN dma64BitAddresses, BOOLEAN ignoreCount,
                                       DMA_WIDTH dmaWidth, DMA_SPEED dmaSpeed, ULONG maximumLength,
                                       ULONG dmaPort) = 0;
};
using PPORTWAVEPCI = IPortWavePci*;

// Only created for the adapter's capability check (its IPortEvents); a WaveCyclic miniport is not
// offered, so its Init refuses every miniport.
struct IPortWaveCyclic : IPort {
  virtual void Notify(IServiceGroup* serviceGroup) = 0;
};

struct IPortTopology : IPort {};
using PPORTTOPOLOGY = IPortTopology*;

// The port's side of one WavePci stream: the client's buffers, cut into mappings.
//
// Mappings. Each buffer a client hands to the pin (IOCTL_KS_WRITE_STREAM or _READ_STREAM) is cut
// into mappings of at most kMaxMappingBytes, in order. GetMapping gives out the next one not yet
// given; ReleaseMapping gives one back by its tag (any order). A buffer is done, and its request
// completes, when the stream has released every mapping of it: a render request then reports what
// it played, a capture request what the stream wrote into it (the bytes of every released mapping).
struct IPortWavePciStream : IUnknown {
  static constexpr ULONG kMaxMappingBytes = 4096;
  static constexpr ULONG kMaxHeldMappings = 64;
  // Dispatch level or below, by the miniport stream (its copy routines). On success the mapping's
  // kernel address, a physical address (the same value: there is no bus address here), its length
  // and flags (0, or 1 when it ends a buffer) are written; `tag` names it for ReleaseMapping and
  // must not name a mapping the stream holds. STATUS_UNSUCCESSFUL when no mapping is available
  // (the port calls the stream's MappingAvailable when the next buffer arrives at passive level);
  // STATUS_INVALID_PARAMETER for a tag in use; STATUS_INSUFFICIENT_RESOURCES when the stream
  // already holds kMaxHeldMappings.
  virtual NTSTATUS GetMapping(PVOID tag, PHYSICAL_ADDRESS* physicalAddress, PVOID* virtualAddress, PULONG byteCount,
                              PULONG flags) = 0;
  // Dispatch level or below. Gives back the mapping of `tag`, counted as fully used.
  // STATUS_INVALID_PARAMETER when the stream holds no mapping with that tag.
  virtual NTSTATUS ReleaseMapping(PVOID tag) = 0;
  // Ends the buffer being given out early (the rest of it is neither given out nor counted).
  // STATUS_SUCCESS, or STATUS_UNSUCCESSFUL when no buffer is partly given out.
  virtual NTSTATUS TerminatePacket() = 0;
};

// ---- miniports

struct IMiniport : IUnknown {
  // Passive level, by the port at Init and whenever it needs the descriptor. The descriptor stays
  // valid until the miniport is released.
  virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) = 0;
  // Passive level, by the port for a data-intersection request on `pinId`, once per pair of the
  // client's range and one of the pin's own ranges whose major format, subformat and specifier
  // agree (wildcards matching). Writes a format of at most `outputBufferLength` bytes into
  // `resultantFormat` and its length into `*resultantFormatLength`. STATUS_NOT_IMPLEMENTED lets the
  // port's default intersection answer; STATUS_NO_MATCH tries the pin's next range;
  // STATUS_BUFFER_OVERFLOW with the length when `outputBufferLength` is 0, STATUS_BUFFER_TOO_SMALL
  // when it is short: both are handed to the client.
  virtual NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE clientDataRange, PKSDATARANGE myDataRange,
                                         ULONG outputBufferLength, PVOID resultantFormat,
                                         PULONG resultantFormatLength) = 0;
};
using PMINIPORT = IMiniport*;

struct IMiniportWavePci : IMiniport {
  // Passive level, by the port's Init. `serviceGroup` may be set to a group the port then keeps
  // (referenced) and serves with the miniport's Service; null for none.
  virtual NTSTATUS Init(IUnknown* unknownAdapter, IResourceList* resourceList, IPortWavePci* port,
                        IServiceGroup** serviceGroup) = 0;
  // Passive level, by the port when a client creates a pin (the format already passed the port's
  // check against the pin's ranges). Returns the stream (referenced), the DMA channel to use and
  // the stream's service group, either of which may be left null.
  virtual NTSTATUS NewStream(IMiniportWavePciStream** stream, IUnknown* outerUnknown, POOL_TYPE poolType,
                             IPortWavePciStream* portStream, ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat,
                             IDmaChannel** dmaChannel, IServiceGroup** serviceGroup) = 0;
  // Dispatch level, when the miniport's own service group (from Init) is notified.
  virtual void Service() = 0;
};

struct IMiniportTopology : IMiniport {
  virtual NTSTATUS Init(IUnknown* unknownAdapter, IResourceList* resourceList, IPortTopology* port) = 0;
};

// A miniport's stream, driven by the port. Calls come at passive level unless marked.
struct IMiniportWavePciStream : IUnknown {
  // A client changes the format of a pin that exists. A failure keeps the old one.
  virtual NTSTATUS SetFormat(PKSDATAFORMAT dataFormat) = 0;
  // The port steps through every state between the current and the requested one (STOP, ACQUIRE,
  // PAUSE, RUN), one call each; a failure stops the walk there.
  virtual NTSTATUS SetState(KSSTATE state) = 0;
  // Bytes of the stream played or recorded, for the pin's position property.
  virtual NTSTATUS GetPosition(ULONGLONG* position) = 0;
  virtual NTSTATUS NormalizePhysicalPosition(LONGLONG* physicalPosition) = 0;
  virtual NTSTATUS GetAllocatorFraming(KSALLOCATOR_FRAMING* allocatorFraming) = 0;
  // The port takes back the mappings the stream holds (the pin is being closed, or its requests
  // cancelled): the stream forgets them and says how many it held.
  virtual NTSTATUS RevokeMappings(PVOID firstTag, PVOID lastTag, PULONG mappingsRevoked) = 0;
  // Passive level: a new buffer arrived after GetMapping had found none. (A buffer arriving at
  // dispatch level waits for the stream's next Service.)
  virtual void MappingAvailable() = 0;
  // Dispatch level, when the stream's service group is notified.
  virtual void Service() = 0;
};

// Answered by a miniport that wants to hear of the adapter's device power changes.
struct IPowerNotify : IUnknown {
  // Passive level, by the stand-in's power dispatch: before the device leaves D0, after it has
  // returned to D0 (the device below is then up).
  virtual void PowerChangeNotify(POWER_STATE powerState) = 0;
};

struct IUnregisterSubdevice : IUnknown {
  // Passive level, by the adapter. Takes the subdevice registered with `unknown` (the port) on
  // `deviceObject` out of the registry and disables its device interfaces; filters and pins open
  // on it keep working until closed. STATUS_NOT_FOUND when it is not registered there.
  virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT deviceObject, IUnknown* unknown) = 0;
};

struct IUnregisterPhysicalConnection : IUnknown {
  // Passive level, by the adapter. Removes the connection registered with exactly these ports and
  // pins. STATUS_NOT_FOUND when there is none.
  virtual NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT deviceObject, IUnknown* fromUnknown, ULONG fromPin,
                                                IUnknown* toUnknown, ULONG toPin) = 0;
};
