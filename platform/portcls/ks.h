#pragma once
// Kernel-streaming records: identifiers of property sets, formats and categories, data formats
// and ranges, wave formats, pin connections, stream headers. They cross between the port class
// stand-in, the miniports and the system audio engine, all inside the kernel. Layouts are ours;
// where a Part gives a size (the 104-byte intersection result), it is pinned below.

#include "platform/base/basetypes.h"
#include "platform/base/guiddef.h"
#include "platform/base/ntstatus.h"
#include "platform/kernel/ioctl.h"
#include "platform/kernel/pool.h"

// ---- identifiers

constexpr GUID GUID_NULL_KS = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

constexpr GUID KSDATAFORMAT_TYPE_WILDCARD = GUID_NULL_KS;
constexpr GUID KSDATAFORMAT_SUBTYPE_WILDCARD = GUID_NULL_KS;
constexpr GUID KSDATAFORMAT_SPECIFIER_WILDCARD = GUID_NULL_KS;
constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = {0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = {0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = {0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};

// Device interface classes a subdevice is registered under.
constexpr GUID KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr GUID KSCATEGORY_RENDER = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr GUID KSCATEGORY_CAPTURE = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr GUID KSCATEGORY_TOPOLOGY = {0xDDA54A40, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};

constexpr GUID KSNODETYPE_DAC = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
constexpr GUID KSNODETYPE_ADC = {0x4D837FE0, 0xC555, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
constexpr GUID KSNODETYPE_SPEAKER = {0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr GUID KSNODETYPE_LINE_CONNECTOR = {0xDFF21FE3, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

constexpr GUID KSPROPSETID_General = {0x1464EDA5, 0x6A8F, 0x11D1, {0x9A, 0xA7, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr ULONG KSPROPERTY_GENERAL_COMPONENTID = 0;

constexpr GUID KSPROPSETID_Pin = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
constexpr ULONG KSPROPERTY_PIN_CINSTANCES = 0;    // KSP_PIN -> KSPIN_CINSTANCES
constexpr ULONG KSPROPERTY_PIN_CTYPES = 1;        // KSPROPERTY -> ULONG pin count
constexpr ULONG KSPROPERTY_PIN_DATAFLOW = 2;      // KSP_PIN -> KSPIN_DATAFLOW
constexpr ULONG KSPROPERTY_PIN_DATARANGES = 3;    // KSP_PIN -> KSMULTIPLE_ITEM of ranges
constexpr ULONG KSPROPERTY_PIN_DATAINTERSECTION = 4;  // KSP_PIN + KSMULTIPLE_ITEM of ranges -> format
constexpr ULONG KSPROPERTY_PIN_COMMUNICATION = 7; // KSP_PIN -> KSPIN_COMMUNICATION
constexpr ULONG KSPROPERTY_PIN_CATEGORY = 11;     // KSP_PIN -> GUID
constexpr ULONG KSPROPERTY_PIN_NAME = 12;         // KSP_PIN -> GUID (the name's identifier)

constexpr GUID KSPROPSETID_Connection = {0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr ULONG KSPROPERTY_CONNECTION_STATE = 0;       // KSSTATE, get and set
constexpr ULONG KSPROPERTY_CONNECTION_DATAFORMAT = 2;  // KSDATAFORMAT..., get and set
constexpr ULONG KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3;  // KSALLOCATOR_FRAMING, get

constexpr GUID KSPROPSETID_Audio = {0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr ULONG KSPROPERTY_AUDIO_CHANNEL_CONFIG = 3;  // KSP_NODE -> KSAUDIO_CHANNEL_CONFIG
constexpr ULONG KSPROPERTY_AUDIO_POSITION = 5;        // pin: KSPROPERTY -> KSAUDIO_POSITION

// The name a pin is created with, relative to its filter's file (see KsCreatePin).
constexpr WCHAR KSSTRING_Pin[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";

// ---- requests

struct KSIDENTIFIER {
  GUID Set;
  ULONG Id;
  ULONG Flags;
};
using KSPROPERTY = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;
static_assert(sizeof(KSIDENTIFIER) == 24);

constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
// The request is a KSP_NODE: a property of the node it names.
constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

// A property of one pin of a filter, asked of the filter.
struct KSP_PIN {
  KSPROPERTY Property;
  ULONG PinId;
  ULONG Reserved;
};
// A property of one node, asked of the filter or of a pin.
struct KSP_NODE {
  KSPROPERTY Property;
  ULONG NodeId;
  ULONG Reserved;
};
// Header of a list of variable-sized items (data ranges): Size counts the header too.
struct KSMULTIPLE_ITEM {
  ULONG Size;
  ULONG Count;
};

// Device-control codes of kernel streaming. Method neither: only kernel callers reach them (the
// user-mode file path refuses that method), so their pointers are kernel memory.
//   IOCTL_KS_PROPERTY       input: KSPROPERTY (or KSP_PIN, KSP_NODE, ... with what follows),
//                           output: the value; Information = bytes of the value
//   IOCTL_KS_WRITE_STREAM   input: one KSSTREAM_HEADER of data to render; pends until played
//   IOCTL_KS_READ_STREAM    input: one KSSTREAM_HEADER to capture into; pends until filled
constexpr ULONG IOCTL_KS_PROPERTY = CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_KS_WRITE_STREAM = CTL_CODE(FILE_DEVICE_KS, 0x004, METHOD_NEITHER, FILE_WRITE_ACCESS);
constexpr ULONG IOCTL_KS_READ_STREAM = CTL_CODE(FILE_DEVICE_KS, 0x005, METHOD_NEITHER, FILE_READ_ACCESS);

// ---- formats and ranges

struct KSDATAFORMAT {
  ULONG FormatSize;  // bytes of the whole format, this header included
  ULONG Flags;
  ULONG SampleSize;
  ULONG Reserved;
  GUID MajorFormat;
  GUID SubFormat;
  GUID Specifier;
};
using PKSDATAFORMAT = KSDATAFORMAT*;
using KSDATARANGE = KSDATAFORMAT;
using PKSDATARANGE = KSDATARANGE*;
static_assert(sizeof(KSDATAFORMAT) == 64);

// An audio range: formats up to MaximumChannels, within the bit and frequency bounds.
struct KSDATARANGE_AUDIO {
  KSDATARANGE DataRange;
  ULONG MaximumChannels;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
};
static_assert(sizeof(KSDATARANGE_AUDIO) == 84);

constexpr WORD WAVE_FORMAT_PCM = 1;
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;  // bytes that follow this record
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  WORD wValidBitsPerSample;
  DWORD dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

struct KSDATAFORMAT_WAVEFORMATEX {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEX WaveFormatEx;
};
struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEXTENSIBLE WaveFormatExt;
};
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);

// ---- pins

enum KSPIN_DATAFLOW : int32_t { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
enum KSPIN_COMMUNICATION : int32_t {
  KSPIN_COMMUNICATION_NONE = 0,    // a bridge: not instantiable
  KSPIN_COMMUNICATION_SINK = 1,    // a client creates it
  KSPIN_COMMUNICATION_SOURCE = 2,
  KSPIN_COMMUNICATION_BOTH = 3,
  KSPIN_COMMUNICATION_BRIDGE = 4,
};

struct KSPIN_CINSTANCES {
  ULONG PossibleCount;
  ULONG CurrentCount;
};

// What a pin is created with; its data format (KSDATAFORMAT and what follows it) comes right after.
struct KSPIN_CONNECT {
  KSIDENTIFIER Interface;  // standard streaming (any value is accepted here)
  KSIDENTIFIER Medium;
  ULONG PinId;
  ULONG Reserved;
  HANDLE PinToHandle;      // null: the client is the other end
  ULONG PriorityClass;
  ULONG PrioritySubClass;
};

enum KSSTATE : int32_t { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };

struct KSAUDIO_POSITION {
  ULONGLONG PlayOffset;   // bytes played (render) or captured (capture) since the stream started
  ULONGLONG WriteOffset;  // bytes the client has handed to the pin so far
};

struct KSAUDIO_CHANNEL_CONFIG {
  LONG ActiveSpeakerPositions;
};

struct KSALLOCATOR_FRAMING {
  ULONG OptionsFlags;   // requirement flags
  POOL_TYPE PoolType;
  ULONG Frames;
  ULONG FrameSize;
  ULONG FileAlignment;
  ULONG Reserved;
};

// One buffer of a stream request. Data is kernel memory of FrameExtent bytes; a render request
// plays DataUsed of them, a capture request fills up to FrameExtent and reports DataUsed.
struct KSSTREAM_HEADER {
  ULONG Size;            // sizeof(KSSTREAM_HEADER)
  ULONG TypeSpecificFlags;
  LONGLONG PresentationTime;
  LONGLONG Duration;
  ULONG FrameExtent;
  ULONG DataUsed;
  PVOID Data;
  ULONG OptionsFlags;
  ULONG Reserved;
};
