#pragma once
// The buffer-switch thread: woken by the event the USB driver signals every streaming period, it
// moves whole host buffers between the channel rings and the host's double buffers and calls the
// host back. One thread per stream, started by start() and ended by stop().
//
// The thread ends cooperatively, never killed from outside (it could die holding a lock of the
// platform): stopBufferThread raises its stop flag, wakes it and waits for it to end, unless it
// is the thread itself that stops (the wake check does), which then leaves its loop on its own.

// The host's thread (start). Creates the event and the thread (time-critical priority), and hands
// the event to the USB driver. False, with nothing left running, when any of that fails.
bool startBufferThread();
// Any thread. Ends the thread (see above) and withdraws the event from the driver; nothing when
// no thread runs.
void stopBufferThread();
// Whether a buffer thread was started and has not been stopped.
bool bufferThreadRunning();

// One wake of a running stream: the status-block check, then the switches that the available
// input allows. The buffer thread's work, open for tests.
void wakeCheck();
void switchLoop();
void oneBufferSwitch();
