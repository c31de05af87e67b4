#pragma once
// The pipe "\\.\pipe\TALVORPipe666" on which the control panel tells a running host about its
// sample-rate and buffer-size changes (20-byte messages, pipe_message.h). One lowest-priority
// thread serves it, one client at a time, from the first init or controlPanel until an "END"
// message, a failure to create the pipe, or the module's unload, which ends it cooperatively.

constexpr char kPanelPipeName[] = "\\\\.\\pipe\\TALVORPipe666";

// Any thread. Starts the pipe-server thread; false when it cannot be made.
bool startPipeServer();
// Whether a pipe-server thread is recorded (it forgets itself when it ends).
bool pipeServerRunning();
// Any thread but the pipe server's. Ends the thread and waits for it (module unload).
void stopPipeServer();
