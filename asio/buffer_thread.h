#pragma once
// The buffer-switch thread: woken by the event the USB driver signals every streaming period, it
// moves whole host buffers between the channel rings and the host's double buffers and calls the
// host back. One thread per stream, started by start() and ended by stop().
//
// The thread ends cooperatively, never killed from outside (it could die holding a lock of the
// platform): stopBufferThread raises its stop flag, wakes it and waits for it to end, unless it
// is the thread itself that stops (the wake check does), which then leaves its loop on its own.

#include <cstdint>

// The host's thread (start). Creates the event and the thread (time-critical priority), and hands
// the event to the USB driver. False, with nothing left running, when any of that fails.
bool startBufferThread();
// Any thread. Ends the thread (see above) and withdraws the event from the driver; nothing when
// no thread runs.
void stopBufferThread();
// Whether a buffer thread was started and has not been stopped.
bool bufferThreadRunning();

// One wake of a running stream: the status-block check, then one switch for every whole buffer of
// input (of counted frames without inputs). Past maxSwitchesPerWake the wake was late, and the
// outputs of its first switches are not written (see switchLoop). The buffer thread's work, open
// for tests.
void wakeCheck();
void switchLoop();
// `writeOutput` false: the output halves stay out of the rings.
void oneBufferSwitch(bool writeOutput = true);

class AsioDirectSound;
// Whether a whole buffer found waiting in the first output ring at this wake has been waiting at
// every wake for about a tenth of a second: a buffer of delay the mix, which takes at most a
// period at a time, would never take back. The mix takes a buffer written before it came and none
// written after, so whether one waits at a wake depends on which of the two came first: the
// pre-roll meeting the first mix late, or a wake that fell behind its mix once, leaves one
// waiting for good.
bool outputSurplus(AsioDirectSound& object, uint32_t bufferSize);
