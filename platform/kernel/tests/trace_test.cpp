/*
 * Tests how DbgPrint and DbgPrintEx messages reach a TraceCapture: splitting at newlines, printf
 * formatting, the hand-off between nested captures, and lines arriving whole while several threads
 * print at once.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/trace.h"
#include "platform/kernel/trace_capture.h"

namespace {

using Lines = std::vector<std::string>;

TEST(TraceTest, MessagesAreCutIntoLines) {
  std::string longLine(700, 'x');  // longer than the formatter's stack buffer
  struct Case {
    std::string message;
    Lines lines;
  };
  const Case cases[] = {
      {"DRV DriverUnload >>>>>>\n", {"DRV DriverUnload >>>>>>"}},
      {"no newline", {"no newline"}},
      {"two\nlines\n", {"two", "lines"}},
      {"\n", {""}},
      {"", {}},
      {longLine + "\n", {longLine}},
  };
  // A fresh capture for each row keeps the lines of one message apart from those of the others.
  for (const Case& row : cases) {
    TraceCapture capture;
    DbgPrintEx(79, 0, "%s", row.message.c_str());
    EXPECT_EQ(capture.lines(), row.lines) << "message \"" << row.message << "\"";
  }
}

TEST(TraceTest, FormatsLikePrintf) {
  TraceCapture capture;
  DbgPrintEx(79, 0, "LoadRegistry %X\n", 0xC0000034u);
  DbgPrint("ASSERT wrong  %d\n", 5812);
  EXPECT_EQ(capture.lines(), (Lines{"LoadRegistry C0000034", "ASSERT wrong  5812"}));
  EXPECT_EQ(capture.count("wrong"), 1u);
}

TEST(TraceTest, NestedCaptureHandsLinesOnAndRestoresTheOuterOne) {
  TraceCapture outer;
  {
    TraceCapture inner;
    // The inner capture stores this line and also passes it on to the outer capture it replaced.
    DbgPrint("both\n");
    EXPECT_EQ(inner.lines(), Lines{"both"});
  }
  DbgPrint("outer only\n");
  EXPECT_EQ(outer.lines(), (Lines{"both", "outer only"}));
}

TEST(TraceTest, LinesFromManyThreadsArriveWhole) {
  TraceCapture capture;
  std::vector<std::thread> printers;
  for (int thread = 0; thread < 4; ++thread) {
    printers.emplace_back([thread] {
      for (int i = 0; i < 200; ++i) DbgPrintEx(79, 0, "thread %d line %03d\n", thread, i);
    });
  }
  for (std::thread& printer : printers) printer.join();

  Lines lines = capture.lines();
  // 4 threads print 200 lines each.
  ASSERT_EQ(lines.size(), 800u);
  // Every line has the same length because of %03d, so a line that was cut or merged with another
  // thread's line would show up as a wrong size.
  for (const std::string& line : lines) EXPECT_EQ(line.size(), std::string("thread 0 line 000").size()) << line;
}

}  // namespace
