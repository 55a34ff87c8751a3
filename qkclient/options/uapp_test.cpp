#include "options/uapp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/exitcodes.h"
#include "platform/mutex.h"

namespace {

TEST(cancel_event, cancel_records_abort_then_sets_the_event_for_good) {
  EXPECT_EXIT(
      {
        uapp::cancel();
        bool ok = cancel_event().wait(1) && cancel_event().wait(100000) && runstage::exit_code() == 0x20000015 &&
                  runstage::stage() == RSTAGE_FINAL;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An application whose run stage counts what is recorded through it.
class counting_stage : public RunStage {
 public:
  bool set_exit(int32_t code, const char* reason, bool fatal) override {
    last_code = code;
    last_reason = reason;
    return RunStage::set_exit(code, reason, fatal);
  }
  int32_t last_code = 0;
  const char* last_reason = nullptr;
};

class test_app : public uapp {
 public:
  test_app() { set_current(this); }
  ~test_app() override { set_current(nullptr); }
  int32_t run() override { return 0; }
  RunStage& run_stage() override { return stage; }
  counting_stage stage;
};

TEST(uapp, the_current_application_provides_the_run_stage) {
  EXPECT_EQ(&RunStage::current(), &RunStage::process_default());
  {
    test_app app;
    EXPECT_EQ(uapp::current(), &app);
    EXPECT_EQ(&RunStage::current(), &app.stage);
  }
  EXPECT_EQ(uapp::current(), nullptr);
  EXPECT_EQ(&RunStage::current(), &RunStage::process_default());
}

TEST(uapp, cancel_records_exit_abort_through_the_applications_run_stage) {
  EXPECT_EXIT(
      {
        test_app app;
        uapp::cancel();
        bool ok = app.stage.last_code == EXIT_ABORT && app.stage.last_reason &&
                  std::string(app.stage.last_reason) == "uapp cancel" && runstage::exit_code() == EXIT_ABORT &&
                  cancel_event().wait(1);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
