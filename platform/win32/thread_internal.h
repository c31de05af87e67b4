#pragma once
// Inside the thread stand-in: what a blocking call needs so that CancelSynchronousIo can wake it.

// The calling thread, for the length of one blocking call: the descriptor that becomes readable
// when another thread cancels the call (-1 on a thread not made by CreateThread, which no one can
// name to cancel).
class CancellableCall {
 public:
  CancellableCall();
  ~CancellableCall();
  CancellableCall(const CancellableCall&) = delete;
  CancellableCall& operator=(const CancellableCall&) = delete;

  int cancelDescriptor() const { return descriptor_; }

 private:
  int descriptor_ = -1;
};
