#pragma once
// The configuration manager's list of device interfaces: the present interfaces of a class as
// one multi-string (each path ended by a null, the list by one more). Read from the kernel
// through the installed transport at each call, so the list can grow between the size query and
// the fetch; the fetch then reports CR_BUFFER_SMALL and the caller asks again.

#include "platform/win32/windows_types.h"

using CONFIGRET = DWORD;
using HMACHINE = void*;
using DEVINSTID_A = char*;
using PZZSTR = char*;

constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_OUT_OF_MEMORY = 0x02;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_FAILURE = 0x13;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr CONFIGRET CR_INVALID_DEVICE_ID = 0x1E;
constexpr CONFIGRET CR_INVALID_MACHINENAME = 0x2F;

constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0x00000000;
constexpr ULONG CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES = 0x00000001;

// Any thread. `*length` receives the characters (bytes) the list of `interfaceClassGuid` needs,
// both terminators included (1 for an empty list). Only the local machine (`machine` null) and
// no device filter (`deviceId` null); absent interfaces are not kept, so ALL_DEVICES lists the
// present ones. CR_INVALID_POINTER for a null argument, CR_INVALID_FLAG for unknown flags,
// CR_INVALID_DEVICE_ID for a device filter, CR_INVALID_MACHINENAME for another machine,
// CR_FAILURE when the kernel cannot be asked (no transport).
CONFIGRET CM_Get_Device_Interface_List_Size_ExA(PULONG length, LPGUID interfaceClassGuid, DEVINSTID_A deviceId,
                                                ULONG flags, HMACHINE machine);

// Any thread. Writes the list into `buffer` of `bufferLength` characters. CR_BUFFER_SMALL when it
// does not fit (the buffer then holds an empty list, if it holds a character at all); otherwise
// as the size query.
CONFIGRET CM_Get_Device_Interface_List_ExA(LPGUID interfaceClassGuid, DEVINSTID_A deviceId, PZZSTR buffer,
                                           ULONG bufferLength, ULONG flags, HMACHINE machine);
