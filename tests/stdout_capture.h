// A capture of stdout (the link's and the peer's log lines) for a test to
// look at. googletest prints its failures on stdout too: one reported while
// the capture runs would go into it and be lost with it. CapturedStdout
// starts a capture and ends it when taken or when it goes out of scope (also
// through an ASSERT's return); when a failure was reported meanwhile, the
// captured text, the failure's message in it, is written out again.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

class CapturedStdout {
 public:
  CapturedStdout() : failures_(failures()) { testing::internal::CaptureStdout(); }
  ~CapturedStdout() {
    if (!taken_) take();
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // What was printed since the capture began; the capture ends.
  std::string take() {
    taken_ = true;
    std::string text = testing::internal::GetCapturedStdout();
    if (failures() != failures_) {
      std::printf("[ output captured while a failure was reported, the failure's message in it ]\n%s[ end of the captured output ]\n",
                  text.c_str());
      std::fflush(stdout);
    }
    return text;
  }

 private:
  static int failures() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return test ? test->result()->total_part_count() : 0;
  }
  int failures_;
  bool taken_ = false;
};
