#pragma once
// Audio Class 1.0 codes: class-specific descriptor types and subtypes, the class requests and the
// control selectors a 2-in/2-out device with feature-unit volume and mute answers.

#include "platform/base/basetypes.h"

constexpr UCHAR USB_DEVICE_CLASS_AUDIO = 0x01;
constexpr UCHAR USB_DEVICE_CLASS_VENDOR_SPECIFIC = 0xFF;
constexpr UCHAR USB_AUDIO_SUBCLASS_AUDIOCONTROL = 0x01;
constexpr UCHAR USB_AUDIO_SUBCLASS_AUDIOSTREAMING = 0x02;
// bInterfaceProtocol of audio interfaces: 0 for Audio Class 1.0; 2.0 interfaces say so here.
constexpr UCHAR USB_AUDIO_PROTOCOL_1_0 = 0x00;
constexpr UCHAR USB_AUDIO_PROTOCOL_2_0 = 0x20;

constexpr UCHAR USB_AUDIO_CS_INTERFACE = 0x24;
constexpr UCHAR USB_AUDIO_CS_ENDPOINT = 0x25;

// Audio-control interface descriptor subtypes.
constexpr UCHAR USB_AUDIO_AC_HEADER = 0x01;
constexpr UCHAR USB_AUDIO_AC_INPUT_TERMINAL = 0x02;
constexpr UCHAR USB_AUDIO_AC_OUTPUT_TERMINAL = 0x03;
constexpr UCHAR USB_AUDIO_AC_MIXER_UNIT = 0x04;
constexpr UCHAR USB_AUDIO_AC_SELECTOR_UNIT = 0x05;
constexpr UCHAR USB_AUDIO_AC_FEATURE_UNIT = 0x06;
constexpr UCHAR USB_AUDIO_AC_PROCESSING_UNIT = 0x07;
constexpr UCHAR USB_AUDIO_AC_EXTENSION_UNIT = 0x08;

// Audio-streaming interface and endpoint descriptor subtypes.
constexpr UCHAR USB_AUDIO_AS_GENERAL = 0x01;
constexpr UCHAR USB_AUDIO_AS_FORMAT_TYPE = 0x02;
constexpr UCHAR USB_AUDIO_EP_GENERAL = 0x01;

constexpr UCHAR USB_AUDIO_FORMAT_TYPE_I = 0x01;
constexpr USHORT USB_AUDIO_FORMAT_PCM = 0x0001;

constexpr USHORT USB_AUDIO_TERMINAL_USB_STREAMING = 0x0101;
constexpr USHORT USB_AUDIO_TERMINAL_LINE_CONNECTOR = 0x0603;

// bmAttributes of the class-specific streaming endpoint descriptor.
constexpr UCHAR USB_AUDIO_EP_CONTROL_SAMPLING_FREQ = 0x01;

// Class requests (bRequest).
constexpr UCHAR USB_AUDIO_SET_CUR = 0x01;
constexpr UCHAR USB_AUDIO_GET_CUR = 0x81;
constexpr UCHAR USB_AUDIO_GET_MIN = 0x82;
constexpr UCHAR USB_AUDIO_GET_MAX = 0x83;
constexpr UCHAR USB_AUDIO_GET_RES = 0x84;

// Control selectors (high byte of wValue).
constexpr UCHAR USB_AUDIO_FU_MUTE_CONTROL = 0x01;
constexpr UCHAR USB_AUDIO_FU_VOLUME_CONTROL = 0x02;
constexpr UCHAR USB_AUDIO_EP_SAMPLING_FREQ_CONTROL = 0x01;

// Feature-unit bmaControls bits.
constexpr UCHAR USB_AUDIO_FU_CONTROL_MUTE = 0x01;
constexpr UCHAR USB_AUDIO_FU_CONTROL_VOLUME = 0x02;

// A volume of 0x8000 means silence (minus infinity); other values are 1/256 dB, signed.
constexpr SHORT USB_AUDIO_VOLUME_SILENCE = static_cast<SHORT>(0x8000);
