#pragma once
// Files on devices: open a device interface by its path, send it device-control requests, close
// handles. Every call goes to the kernel through the installed transport (platform/ipc); without
// one, calls fail with ERROR_NOT_READY. Handles live in the process's handle table, which files
// and events share.

#include "platform/win32/windows_types.h"

// Any thread. Opens the device interface whose symbolic link is `fileName` (as SetupAPI and the
// configuration manager list them; letter case ignored), or the client end of a named pipe for a
// name "\\.\pipe\..." (named_pipes.h, which lists its errors; no machine needed). `desiredAccess`, `shareMode`, the
// security attributes, `flagsAndAttributes` (FILE_FLAG_OVERLAPPED included: requests complete
// before they return) and `templateFile` are accepted and not enforced. Returns the new handle,
// or INVALID_HANDLE_VALUE with the last error: ERROR_PATH_NOT_FOUND for a null or empty name,
// ERROR_INVALID_PARAMETER for a disposition other than OPEN_EXISTING, ERROR_FILE_NOT_FOUND when
// no present interface has that path, or the driver's refusal of the open translated.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Any thread; blocks until the driver has answered. Sends `ioControlCode` (a buffered code) with
// `inBufferSize` bytes of `inBuffer`; the bytes the driver returns, at most `outBufferSize`, land
// in `outBuffer` (which may be `inBuffer`) and are counted in `*bytesReturned`. With `overlapped`
// the request still completes here, and its status, count and event are set as for a completed
// overlapped request. TRUE on success; FALSE with the last error on failure: the driver's status
// translated (RtlNtStatusToDosError), ERROR_INVALID_HANDLE for a handle that is not an open file,
// ERROR_INVALID_PARAMETER when neither `bytesReturned` nor `overlapped` is given, ERROR_NOACCESS
// for a buffer that is not readable or writable.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);

// Any thread. Closes a file, event, pipe or thread handle; a file's last close reaches its driver
// (cleanup, close), a thread runs on. FALSE with ERROR_INVALID_HANDLE when `object` is not an open handle.
BOOL CloseHandle(HANDLE object);
