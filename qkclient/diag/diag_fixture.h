// Test fixture of the diagnostics tests: a debug object named "qktest" with a fixed clock, its
// standard-error sink switched to a scratch stream, and the lines captured.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "diag/debug.h"

// 2015/12/13-09:46:40.25000 in the log form.
inline double fixed_clock() { return 1450000000.25; }
inline const char kStamp[] = "2015/12/13-09:46:40.25000";

class diag_test : public ::testing::Test {
 protected:
  void SetUp() override {
    debug::create("qktest");
    debug::set_clock(&fixed_clock);
    scratch_ = tmpfile();
    debug::redirect(scratch_);
    lines_ = new line_capture;
  }
  void TearDown() override {
    delete lines_;
    debug::destroy();
    debug::set_clock(nullptr);
    if (scratch_) fclose(scratch_);
  }
  std::vector<std::string> lines() const { return lines_->lines(); }
  std::string last() const {
    auto all = lines();
    return all.empty() ? std::string() : all.back();
  }
  // The stamped form of a text written on the main thread with an empty line tag.
  static std::string stamped(const std::string& text) {
    return std::string(kStamp) + " qktest[qktest]  " + text + "\n";
  }

  FILE* scratch_ = nullptr;
  line_capture* lines_ = nullptr;
};

// Holds the first thread that passes it until released: a poster stays inside the writer that
// called it, while teardown runs on another thread.
class holding_gate {
 public:
  void pass() {
    if (entered_.exchange(true)) return;
    inside_.set_value();
    released_.wait();
  }
  // Starts post on a thread, waits until it is held, runs teardown on another thread and answers
  // whether teardown waited for the poster: not returned while held, returned once let go.
  template <class Post, class Teardown>
  bool teardown_waits(Post post, Teardown teardown) {
    std::thread poster(post);
    inside_.get_future().wait();
    std::atomic<bool> done{false};
    std::thread destroyer([&] {
      teardown();
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bool waited = !done;
    release_.set_value();
    poster.join();
    destroyer.join();
    return waited && done;
  }

 private:
  std::promise<void> inside_;
  std::promise<void> release_;
  std::shared_future<void> released_{release_.get_future().share()};
  std::atomic<bool> entered_{false};
};
