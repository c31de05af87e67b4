/*
 * Exercises the window, message, timer and wait calls of the Win32 layer inside one process. Each
 * test on the WindowsTest fixture creates windows of the recording class, then posts, sends or
 * times messages, and checks two things: what the Recorder saw and which last error each call set.
 * Extra std::threads show which calls belong to a window's own thread and how a post from
 * elsewhere wakes a blocked GetMessageA. The queue descriptor is polled through readable() to show
 * when the queue counts as having work waiting.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/win32/events.h"
#include "platform/win32/files.h"
#include "platform/win32/messages.h"
#include "platform/win32/tests/interface_device.h"
#include "platform/win32/tests/recording_window.h"
#include "platform/win32/threads.h"
#include "platform/win32/timers.h"
#include "platform/win32/win32_errors.h"

namespace {

// Polls with a zero timeout, so it never blocks: true only when POLLIN is reported at this moment.
bool readable(int fd) {
  pollfd request{fd, POLLIN, 0};
  return poll(&request, 1, 0) == 1;
}

// Everything waiting for the calling thread, removed and dispatched.
std::vector<MSG> drain() {
  std::vector<MSG> taken;
  MSG message;
  // PM_REMOVE takes each message out, so the loop ends on an empty queue; dispatching lets the
  // window procedures, and so the Recorder, see every message taken.
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    taken.push_back(message);
    DispatchMessageA(&message);
  }
  return taken;
}

class WindowsTest : public InProcessWin32Test {
 protected:
  void TearDown() override {
    // Dispatches whatever a test left posted before the base fixture tears down, so no leftover
    // message of one test is seen by the next.
    drain();
    InProcessWin32Test::TearDown();
  }
  RecordingClass windowClass;
  // Most tests hand this recorder to RecordingClass::create; its onMessage callback lets a test
  // react inside the procedure, and answers sets what the procedure returns for a message number.
  Recorder recorder;
};

TEST_F(WindowsTest, AWindowLivesFromCreateToNcDestroyWithItsUserData) {
  // The recorder pointer becomes the window's GWLP_USERDATA, and WM_NCCREATE then WM_CREATE have
  // both reached the procedure before create returns.
  HWND window = RecordingClass::create(&recorder);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_EQ(GetWindowLongPtrA(window, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&recorder));
  EXPECT_EQ(recorder.numbers(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));

  // The class is found by atom and without regard to case; a second registration is refused.
  HWND byAtom = CreateWindowExA(0, MAKEINTATOM(windowClass.atom()), "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                nullptr);
  EXPECT_TRUE(IsWindow(byAtom));
  EXPECT_TRUE(DestroyWindow(byAtom));
  WNDCLASSA again{};
  again.lpfnWndProc = DefWindowProcA;
  again.lpszClassName = "PELLOXRECORDINGWINDOW";
  // The class name written in capitals is refused as a duplicate, because class names compare
  // without regard to case.
  EXPECT_EQ(RegisterClassA(&again), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  // Unregistering fails while a window of the class is still alive; byAtom is gone, but window
  // remains.
  EXPECT_FALSE(UnregisterClassA(RecordingClass::kName, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);

  // Another thread can neither destroy the window nor start its timers.
  std::thread([&] {
    // From another thread, destroying the window fails with ERROR_ACCESS_DENIED, and starting a
    // timer on it fails with ERROR_WINDOW_OF_OTHER_THREAD.
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetTimer(window, 1, 10, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_WINDOW_OF_OTHER_THREAD);
  }).join();

  // The user data is still readable while the window is destroyed, where programs free it.
  LONG_PTR userDataAtNcDestroy = 0;
  // The callback runs inside the procedure, so reading GWLP_USERDATA here shows the value still
  // attached during WM_NCDESTROY.
  recorder.onMessage = [&](HWND self, UINT message, WPARAM, LPARAM) {
    if (message == WM_NCDESTROY) userDataAtNcDestroy = GetWindowLongPtrA(self, GWLP_USERDATA);
  };
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_EQ(recorder.numbers(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_EQ(userDataAtNcDestroy, reinterpret_cast<LONG_PTR>(&recorder));

  // After destruction the handle is stale: each call below fails with ERROR_INVALID_WINDOW_HANDLE,
  // and GetWindowLongPtrA reads 0.
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(GetWindowLongPtrA(window, GWLP_USERDATA), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

TEST_F(WindowsTest, AProcedureThatRefusesCreationLeavesNoWindow) {
  // One row per refusal: the creation message that is refused, the answer that refuses it, and the
  // messages the procedure sees before CreateWindowExA returns null.
  struct Case {
    UINT refused;
    LRESULT answer;
    std::vector<UINT> expected;
  };
  // Answering 0 to WM_NCCREATE skips WM_CREATE and WM_DESTROY, so only WM_NCDESTROY follows;
  // answering -1 to WM_CREATE runs the whole teardown.
  const Case cases[] = {
      {WM_NCCREATE, 0, {WM_NCCREATE, WM_NCDESTROY}},
      {WM_CREATE, -1, {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}},
  };
  for (const Case& c : cases) {
    // A fresh Recorder per case keeps the numbers of one case out of the next; it reaches the
    // procedure as the creation parameter, the last argument of CreateWindowExA.
    Recorder refusing;
    refusing.answers[c.refused] = c.answer;
    EXPECT_EQ(CreateWindowExA(0, RecordingClass::kName, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &refusing),
              nullptr);
    EXPECT_EQ(refusing.numbers(), c.expected) << c.refused;
    // No top-level window of the class is left, so the refused window was not kept.
    EXPECT_EQ(FindWindowExA(nullptr, nullptr, RecordingClass::kName, nullptr), nullptr);
  }
}

TEST_F(WindowsTest, FindWindowSeesTopLevelWindowsByClassAndTitleAndMessageOnlyOnesApart) {
  HWND first = RecordingClass::create(&recorder, nullptr, "Mixer");
  HWND second = RecordingClass::create(&recorder, nullptr, "Mixer");
  // HWND_MESSAGE as parent makes a message-only window, which the top-level searches below pass
  // over.
  HWND hidden = RecordingClass::create(&recorder, HWND_MESSAGE, "Mixer");
  // Class and title match without regard to case; the search without a start window returns the
  // one created first.
  EXPECT_EQ(FindWindowExA(nullptr, nullptr, "pelloxrecordingwindow", "mixer"), first);
  // Passing a found window as the second argument continues after it; past the last match the
  // search returns null.
  EXPECT_EQ(FindWindowExA(nullptr, first, RecordingClass::kName, "Mixer"), second);
  EXPECT_EQ(FindWindowExA(nullptr, second, RecordingClass::kName, "Mixer"), nullptr);
  // Message-only windows are found only when HWND_MESSAGE is given as the parent to search.
  EXPECT_EQ(FindWindowExA(HWND_MESSAGE, nullptr, RecordingClass::kName, nullptr), hidden);
  EXPECT_EQ(FindWindowExA(nullptr, nullptr, RecordingClass::kName, "Other"), nullptr);
  EXPECT_TRUE(SetForegroundWindow(first));
  for (HWND window : {first, second, hidden}) EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(WindowsTest, APostFromAnotherThreadWakesGetMessageInOrder) {
  HWND window = RecordingClass::create(&recorder, HWND_MESSAGE);
  // The posts race the loop below; each GetMessageA blocks until the next one arrives, and all
  // three come out in posting order with their parameters intact.
  std::thread poster([&] {
    for (WPARAM i = 1; i <= 3; ++i) EXPECT_TRUE(PostMessageA(window, WM_USER, i, static_cast<LPARAM>(10 * i)));
  });
  for (WPARAM i = 1; i <= 3; ++i) {
    MSG message{};
    ASSERT_EQ(GetMessageA(&message, nullptr, 0, 0), 1);
    EXPECT_EQ(message.hwnd, window);
    EXPECT_EQ(message.message, WM_USER);
    EXPECT_EQ(message.wParam, i);
    EXPECT_EQ(message.lParam, static_cast<LPARAM>(10 * i));
    DispatchMessageA(&message);
  }
  poster.join();
  EXPECT_EQ(recorder.of(WM_USER).size(), 3u);
  EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(WindowsTest, ABroadcastPostReachesEveryTopLevelWindowAndAThreadMessageItsThread) {
  HWND first = RecordingClass::create(&recorder, nullptr, "One");
  HWND second = RecordingClass::create(&recorder, nullptr, "Two");
  // The message-only window is not a top-level window, so the broadcast skips it.
  HWND hidden = RecordingClass::create(&recorder, HWND_MESSAGE);
  // HWND_BROADCAST queues one copy per top-level window, each carrying its own hwnd: here first,
  // then second.
  EXPECT_TRUE(PostMessageA(HWND_BROADCAST, WM_USER + 5, 9, 0));
  std::vector<HWND> reached;
  MSG message{};
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_USER + 5) reached.push_back(message.hwnd);
    DispatchMessageA(&message);
  }
  EXPECT_EQ(reached, (std::vector<HWND>{first, second}));

  const DWORD self = GetCurrentThreadId();
  // A thread message has no window: it lands in the named thread's queue with a null hwnd.
  std::thread poster([self] { EXPECT_TRUE(PostThreadMessageA(self, WM_USER + 6, 4, 5)); });
  // The range holds only WM_USER + 6, so GetMessageA blocks for exactly the poster's message.
  ASSERT_EQ(GetMessageA(&message, nullptr, WM_USER + 6, WM_USER + 6), 1);
  poster.join();
  EXPECT_EQ(message.hwnd, nullptr);
  EXPECT_EQ(message.wParam, 4u);
  EXPECT_EQ(message.lParam, 5);

  DWORD queueless = 0;
  // That thread has ended by the time its id is used and made no queue, so a post to its id fails
  // with ERROR_INVALID_THREAD_ID.
  std::thread([&] { queueless = GetCurrentThreadId(); }).join();
  EXPECT_FALSE(PostThreadMessageA(queueless, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  for (HWND window : {first, second, hidden}) EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(WindowsTest, GetMessageReturnsZeroForQuitOnceThePostedMessagesAreGone) {
  EXPECT_TRUE(PostMessageA(nullptr, WM_APP, 1, 0));
  // The quit request does not take a place between the posts: GetMessageA returns both WM_APP
  // messages first, then 0 with WM_QUIT and the exit code 7 in wParam.
  PostQuitMessage(7);
  EXPECT_TRUE(PostMessageA(nullptr, WM_APP, 2, 0));
  MSG message{};
  EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), 1);
  EXPECT_EQ(message.wParam, 1u);
  EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), 1);
  EXPECT_EQ(message.wParam, 2u);
  EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), 0);
  EXPECT_EQ(message.message, WM_QUIT);
  EXPECT_EQ(message.wParam, 7u);
  EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) << "the quit request is taken once";
}

TEST_F(WindowsTest, AFilteredGetMessageWaitsForTheMessageItAsksForAndLeavesTheRest) {
  HWND window = RecordingClass::create(&recorder, HWND_MESSAGE);
  HWND other = RecordingClass::create(&recorder, HWND_MESSAGE);
  // The first two waiting messages each fail the filter below, one by number and one by window;
  // only the later post from another thread matches both.
  EXPECT_TRUE(PostMessageA(window, WM_USER, 1, 0));
  EXPECT_TRUE(PostMessageA(other, WM_APP, 2, 0));
  std::thread poster([&] { EXPECT_TRUE(PostMessageA(window, WM_APP, 3, 0)); });
  MSG message{};
  // GetMessageA filtered by window and range blocks until a message matches both, and leaves the
  // others queued.
  EXPECT_EQ(GetMessageA(&message, window, WM_APP, WM_APP), 1);
  EXPECT_EQ(message.wParam, 3u);
  poster.join();
  std::vector<WPARAM> left;
  // The skipped messages are still there in posting order, wParam 1 then 2.
  for (const MSG& taken : drain()) left.push_back(taken.wParam);
  EXPECT_EQ(left, (std::vector<WPARAM>{1, 2}));
  // A filter handle that names no window makes GetMessageA return -1 at once instead of waiting.
  EXPECT_EQ(GetMessageA(&message, reinterpret_cast<HWND>(0x4444), 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  for (HWND created : {window, other}) EXPECT_TRUE(DestroyWindow(created));
}

TEST_F(WindowsTest, TheQueueDescriptorIsReadableExactlyWhileMessagesWait) {
  HWND window = RecordingClass::create(&recorder, HWND_MESSAGE);
  // A descriptor an outside poll loop can wait on; with the queue empty it must not read as ready.
  const int fd = messageQueueDescriptor();
  EXPECT_FALSE(readable(fd));
  EXPECT_TRUE(PostMessageA(window, WM_USER, 1, 0));
  EXPECT_TRUE(PostMessageA(window, WM_USER, 2, 0));
  EXPECT_TRUE(readable(fd));
  MSG message{};
  EXPECT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_TRUE(readable(fd)) << "a peek that does not remove leaves the message waiting";

  // pumpMessages dispatches what was waiting and returns true because no quit came; both WM_USER
  // are handled in posting order.
  EXPECT_TRUE(pumpMessages());
  EXPECT_FALSE(readable(fd));
  ASSERT_EQ(recorder.of(WM_USER).size(), 2u);
  EXPECT_EQ(recorder.of(WM_USER)[1].wParam, 2u);

  // Messages posted while the pump dispatches wait for the next call.
  recorder.onMessage = [&](HWND self, UINT number, WPARAM wParam, LPARAM) {
    if (number == WM_USER && wParam == 3) PostMessageA(self, WM_USER, 4, 0);
  };
  EXPECT_TRUE(PostMessageA(window, WM_USER, 3, 0));
  EXPECT_TRUE(pumpMessages());
  EXPECT_EQ(recorder.of(WM_USER).size(), 3u);
  EXPECT_TRUE(readable(fd));
  EXPECT_TRUE(pumpMessages());
  EXPECT_EQ(recorder.of(WM_USER).size(), 4u);
  EXPECT_FALSE(readable(fd));

  // A pending quit also makes the descriptor readable; pumpMessages then returns false and passes
  // out the exit code 3, consuming the request.
  PostQuitMessage(3);
  EXPECT_TRUE(readable(fd));
  int exitCode = 0;
  EXPECT_FALSE(pumpMessages(&exitCode));
  EXPECT_EQ(exitCode, 3);
  EXPECT_FALSE(readable(fd));
  EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(WindowsTest, DestroyingAWindowDropsTheMessagesWaitingForIt) {
  HWND window = RecordingClass::create(&recorder, HWND_MESSAGE);
  EXPECT_TRUE(PostMessageA(window, WM_USER, 0, 0));
  // DestroyWindow discards the WM_USER still queued for the window, so it is never dispatched and
  // the descriptor goes quiet.
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(readable(messageQueueDescriptor()));
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(recorder.of(WM_USER).empty());
}

// A window on a worker thread that runs its own message loop until its window is destroyed.
class WorkerWindow {
 public:
  // The callback makes WM_DESTROY post a quit, which ends the worker's GetMessageA loop; a test
  // that replaces the callback must keep calling this one.
  explicit WorkerWindow(Recorder* recorder) {
    recorder->onMessage = [](HWND, UINT message, WPARAM, LPARAM) {
      if (message == WM_DESTROY) PostQuitMessage(0);
    };
    // The worker thread creates the window, so the window belongs to that thread; the constructor
    // waits on created_, so window() is already set when it returns.
    thread_ = std::thread([this, recorder] {
      window_ = RecordingClass::create(recorder, HWND_MESSAGE);
      created_.set_value();
      MSG message;
      while (GetMessageA(&message, nullptr, 0, 0) > 0) DispatchMessageA(&message);
    });
    created_.get_future().wait();
  }
  ~WorkerWindow() { join(); }

  HWND window() const { return window_; }
  // The worker's loop ends only through the quit posted on WM_DESTROY, so WM_CLOSE is posted to
  // the window before joining; a second call does nothing, since the thread is no longer joinable.
  void join() {
    if (thread_.joinable()) {
      PostMessageA(window_, WM_CLOSE, 0, 0);
      thread_.join();
    }
  }

 private:
  // Written by the worker before created_ is set, and read by other threads only after that.
  HWND window_ = nullptr;
  std::promise<void> created_;
  std::thread thread_;
};

TEST_F(WindowsTest, SendMessageAcrossThreadsRunsOnTheWindowsThreadAndReturnsItsAnswer) {
  // The main thread's window answers sends while the main thread waits for its own.
  Recorder mainRecorder;
  mainRecorder.answers[WM_APP] = 5;
  HWND mainWindow = RecordingClass::create(&mainRecorder, HWND_MESSAGE);

  Recorder workerRecorder;
  workerRecorder.answers[WM_USER] = 42;
  WorkerWindow worker(&workerRecorder);
  // Keeps WorkerWindow's callback, so the wrapper below still posts the quit on WM_DESTROY.
  const auto onDestroy = workerRecorder.onMessage;
  LRESULT nested = 0;
  workerRecorder.onMessage = [&](HWND self, UINT message, WPARAM wParam, LPARAM lParam) {
    // The worker sends back to the main thread's window while the main thread is blocked in its
    // own send; that nested send is served on the main thread during the wait, or both threads
    // would block.
    if (message == WM_USER) nested = SendMessageA(mainWindow, WM_APP, 0, 0);
    onDestroy(self, message, wParam, lParam);
  };

  // SendMessageA returns the worker procedure's answer for WM_USER, set to 42 in answers.
  EXPECT_EQ(SendMessageA(worker.window(), WM_USER, 9, 0), 42);
  EXPECT_EQ(nested, 5);
  const std::vector<ReceivedMessage> atWorker = workerRecorder.of(WM_USER);
  ASSERT_EQ(atWorker.size(), 1u);
  EXPECT_EQ(atWorker[0].wParam, 9u);
  // The procedure ran on the worker thread, not on the sender's.
  EXPECT_NE(atWorker[0].thread, std::this_thread::get_id());
  ASSERT_EQ(mainRecorder.of(WM_APP).size(), 1u);
  // The nested send ran on the main thread, inside its waiting SendMessageA.
  EXPECT_EQ(mainRecorder.of(WM_APP)[0].thread, std::this_thread::get_id());

  // On its own thread a send is a direct call.
  EXPECT_EQ(SendMessageA(mainWindow, WM_APP, 0, 0), 5);

  // The worker's windows go with its thread; a send to them then fails.
  worker.join();
  // The worker has ended and its window with it, so the send returns 0 with
  // ERROR_INVALID_WINDOW_HANDLE instead of waiting.
  EXPECT_EQ(SendMessageA(worker.window(), WM_USER, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_TRUE(DestroyWindow(mainWindow));
}

TEST_F(WindowsTest, AThreadThatEndsDestroysItsWindows) {
  Recorder workerRecorder;
  HWND window = nullptr;
  // The thread ends without destroying its window; its end runs the whole teardown, so the handle
  // is dead once join returns.
  std::thread([&] { window = RecordingClass::create(&workerRecorder, HWND_MESSAGE); }).join();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(workerRecorder.numbers(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
}

TEST_F(WindowsTest, ATimerRepeatsUntilKilledAndMakesTheDescriptorReadable) {
  HWND window = RecordingClass::create(&recorder, HWND_MESSAGE);
  // A window timer's identifier comes back as given.
  EXPECT_EQ(SetTimer(window, 4711, 10, nullptr), 4711u);
  const int fd = messageQueueDescriptor();
  pollfd request{fd, POLLIN, 0};
  // A poll with no timeout, and nothing posted: it returns only once the timer falls due.
  EXPECT_EQ(poll(&request, 1, -1), 1) << "a due timer wakes a foreign loop";

  // Each GetMessageA blocks until the next period, and the timer's WM_TIMER carries its identifier
  // in wParam.
  for (int ticks = 0; ticks < 3; ++ticks) {
    MSG message{};
    ASSERT_EQ(GetMessageA(&message, nullptr, 0, 0), 1);
    EXPECT_EQ(message.hwnd, window);
    EXPECT_EQ(message.message, WM_TIMER);
    EXPECT_EQ(message.wParam, 4711u);
    DispatchMessageA(&message);
  }
  EXPECT_EQ(recorder.of(WM_TIMER).size(), 3u);

  // With the timer killed, the descriptor is no longer readable.
  EXPECT_TRUE(KillTimer(window, 4711));
  EXPECT_FALSE(readable(fd));
  // Well past several periods, with a message behind which any WM_TIMER would have come first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(PostMessageA(window, WM_USER, 0, 0));
  MSG message{};
  EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), 1);
  EXPECT_EQ(message.message, WM_USER);
  // Nothing follows the WM_USER, so no WM_TIMER was made in 50 ms, five 10 ms periods.
  EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
  // A second kill finds no such timer and fails with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(KillTimer(window, 4711));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(DestroyWindow(window));
}

// Global because a TIMERPROC takes no context; the test that uses it clears it first.
std::vector<UINT_PTR> threadTimerTicks;
// DispatchMessageA calls this with a null window and WM_TIMER, since a thread timer belongs to no
// window.
void onThreadTimer(HWND window, UINT message, UINT_PTR id, DWORD) {
  EXPECT_EQ(window, nullptr);
  EXPECT_EQ(message, WM_TIMER);
  threadTimerTicks.push_back(id);
}

TEST_F(WindowsTest, AThreadTimerCallsItsProcedureThroughDispatch) {
  threadTimerTicks.clear();
  // A null window with identifier 0 lets the calling thread's queue choose a fresh nonzero
  // identifier.
  const UINT_PTR id = SetTimer(nullptr, 0, 10, onThreadTimer);
  ASSERT_NE(id, 0u);
  EXPECT_NE(SetTimer(nullptr, 0, 10, onThreadTimer), id) << "each thread timer gets an identifier of its own";
  // The second timer got id + 1 here; killing it leaves only the first to tick.
  EXPECT_TRUE(KillTimer(nullptr, id + 1));
  MSG message{};
  ASSERT_EQ(GetMessageA(&message, nullptr, 0, 0), 1);
  EXPECT_EQ(message.message, WM_TIMER);
  EXPECT_EQ(message.wParam, id);
  // Dispatch calls onThreadTimer instead of a window procedure.
  DispatchMessageA(&message);
  EXPECT_EQ(threadTimerTicks, std::vector<UINT_PTR>{id});
  EXPECT_TRUE(KillTimer(nullptr, id));

  // A WM_TIMER that anyone posted calls no procedure that is not a live timer's.
  EXPECT_TRUE(PostMessageA(nullptr, WM_TIMER, id, reinterpret_cast<LPARAM>(onThreadTimer)));
  ASSERT_EQ(GetMessageA(&message, nullptr, 0, 0), 1);
  DispatchMessageA(&message);
  EXPECT_EQ(threadTimerTicks.size(), 1u);
}

TEST_F(WindowsTest, MsgWaitReportsTheEventOrTheMessageThatCameFirst) {
  HANDLE event = CreateEventA(nullptr, 0, 0, nullptr);
  ASSERT_NE(event, nullptr);
  // A zero timeout only polls: neither the event nor a message is ready.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, 0, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(event));
  // Results index the handles: WAIT_OBJECT_0 is the event, WAIT_OBJECT_0 + 1, one past the count,
  // is the queue.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, 0, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, 0, 0, QS_ALLINPUT), WAIT_TIMEOUT) << "auto-reset: cleared";
  std::thread([] { PostQuitMessage(0); }).join();  // another thread's queue: not ours
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, 0, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  EXPECT_TRUE(PostMessageA(nullptr, WM_APP, 0, 0));
  // Only this thread's own post counts as input, and it wakes the wait as index 1.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, 0, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  // A nonzero third argument asks to wait for every handle at once, which is refused with
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, 1, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE notAnEvent = reinterpret_cast<HANDLE>(0x7777);
  // One handle that names no open object fails the whole wait with ERROR_INVALID_HANDLE.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &notAnEvent, 0, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(event));
}

}  // namespace
