#pragma once
// Named pipes between the processes of one user: "\\.\pipe\NAME" is a Unix stream socket in the
// "pipes" folder of the machine's runtime folder ($PELLOX_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/pellox, else /tmp/pellox-<uid>), which is private to the user; no running
// machine is needed. Names are matched without regard to letter case. Byte mode and blocking
// calls only. A peer of another user is refused on both sides.
//
// A client's open completes only once a server instance has taken it in ConnectNamedPipe, so a
// client never writes into a connection nobody will read: when no instance takes it within
// kPipeAcceptWaitMs the open fails with ERROR_PIPE_BUSY, as it does on Windows when every instance
// is busy. The instances of one name live in one process; another process that creates the name
// while it is served gets ERROR_PIPE_BUSY.
//
// Handles are the process's own (no machine needed); CloseHandle closes them. ConnectNamedPipe,
// ReadFile and WriteFile block; CancelSynchronousIo or closing the handle from another thread
// wakes them (ERROR_OPERATION_ABORTED).

#include <string>

#include "platform/win32/windows_types.h"

constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
constexpr DWORD PIPE_WAIT = 0x00000000;
constexpr DWORD PIPE_NOWAIT = 0x00000001;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

constexpr DWORD kPipeAcceptWaitMs = 1000;

// Any thread. Creates an instance of the pipe `name` and returns its server handle, ready for
// ConnectNamedPipe. `bufferSizes`, `defaultTimeOut` and the security attributes are accepted and
// not enforced. INVALID_HANDLE_VALUE with the last error: ERROR_INVALID_NAME for a name without
// the "\\.\pipe\" prefix or with nothing after it, ERROR_FILENAME_EXCED_RANGE for a name too
// long for a socket path, ERROR_INVALID_PARAMETER for message mode, PIPE_NOWAIT, an access other
// than the three above or an instance count outside 1..255, ERROR_PIPE_BUSY when `maxInstances`
// of the name exist in this process or another process serves it, ERROR_ACCESS_DENIED when the
// pipes folder cannot be made private to this user.
HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES securityAttributes);

// Any thread; blocks until a client of the same user connects (`overlapped` must be null). TRUE
// once one is connected; FALSE with ERROR_PIPE_CONNECTED when a client was already waiting before
// the call (connected all the same, as on Windows), ERROR_PIPE_CONNECTED too while the instance is
// still connected, ERROR_NO_DATA when its client left and DisconnectNamedPipe was not called,
// ERROR_OPERATION_ABORTED when cancelled, ERROR_INVALID_HANDLE for a handle that is not a server
// instance.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);

// Any thread. Ends the instance's connection (the client sees the end) and makes it ready for
// ConnectNamedPipe again. TRUE also when nothing was connected; ERROR_INVALID_HANDLE otherwise.
BOOL DisconnectNamedPipe(HANDLE pipe);

// Inside the stand-in: CreateFileA for a name with the pipe prefix. Connects to the server and
// waits until an instance took the connection. INVALID_HANDLE_VALUE with the last error:
// ERROR_FILE_NOT_FOUND when no instance exists, ERROR_PIPE_BUSY when none took it in time,
// ERROR_ACCESS_DENIED when the server is another user's, and the name errors of CreateNamedPipeA.
HANDLE openNamedPipeClient(LPCSTR name);
// Whether `fileName` names a pipe ("\\.\pipe\" in any letter case).
bool isPipeName(LPCSTR fileName);

// Any thread; blocks until some bytes came (at most `bytesToRead`) or the other end left
// (`overlapped` must be null). FALSE with the last error: ERROR_BROKEN_PIPE when the other end
// left with nothing more to read, ERROR_PIPE_LISTENING for a server instance with no client,
// ERROR_OPERATION_ABORTED when cancelled, ERROR_INVALID_HANDLE for a handle that is not a pipe,
// ERROR_INVALID_PARAMETER for a null count.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);

// Any thread; blocks until every byte is written (`overlapped` must be null). FALSE with the last
// error: ERROR_NO_DATA when the other end has left, ERROR_PIPE_LISTENING for a server instance with
// no client, ERROR_OPERATION_ABORTED when cancelled, ERROR_INVALID_HANDLE for a handle that is not
// a pipe, ERROR_INVALID_PARAMETER for a null count.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);

// Any thread, before the first pipe call. Puts the pipes in `folder` instead (tests, and programs
// told which runtime folder to use); an empty string returns to the default.
void setNamedPipeFolder(const std::string& folder);
