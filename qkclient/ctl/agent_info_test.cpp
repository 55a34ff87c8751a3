#include "ctl/agent_info.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "ctl/ctl_conn_test_support.h"

namespace agent_info_tests {

// An agent record whose wall clock answers the given readings in turn (the last one again once
// they are used up).
class clocked_agent : public agent_info {
 public:
  clocked_agent() : agent_info("primary", 443, 7001, nullptr) {}
  std::vector<double> readings;

 protected:
  double wall_clock() const override {
    if (readings.empty()) return 0;
    return next_ < readings.size() ? readings[next_++] : readings.back();
  }

 private:
  mutable size_t next_ = 0;
};

size_t count_of(const line_capture& lines, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : lines.lines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST(agent_info_test, switching_the_administrator_server_goes_there_and_back) {
  agent_info info("primary", 443, 7001, nullptr);
  info.set_failover_name("failover");
  info.set_failover_port(8443);
  info.set_failover_port(0);  // not stored: the previous failover port stays
  info.set_failover_port(-5);
  EXPECT_EQ(info.get_mcs_name(), "primary");
  EXPECT_EQ(info.get_mcs_port(), 443);

  line_capture lines;
  info.switch_mcs();
  EXPECT_TRUE(lines.contains("<6622>Switching to failover mcs 'failover:8443'"));
  EXPECT_EQ(info.get_mcs_name(), "failover");
  EXPECT_EQ(info.get_mcs_port(), 8443);
  info.switch_mcs();
  EXPECT_TRUE(lines.contains("<6623>Switching to primary mcs 'primary:443'"));
  EXPECT_EQ(info.get_mcs_name(), "primary");
  EXPECT_EQ(info.get_mcs_port(), 443);

  info.set_primary_name("other");
  info.set_primary_port(0);  // the primary port takes any value
  EXPECT_EQ(info.get_mcs_name(), "other");
  EXPECT_EQ(info.get_mcs_port(), 0);
  info.reset_servers();
  info.switch_mcs();
  EXPECT_EQ(info.get_mcs_name(), "");
  EXPECT_EQ(info.get_mcs_port(), 0);
}

TEST(agent_info_test, listen_ports_and_their_opened_flags) {
  agent_info info("primary", 443, 7001, nullptr);
  EXPECT_EQ(info.get_port(false), 7001);
  EXPECT_EQ(info.get_port(true), 0);
  EXPECT_EQ(info.set_port(7002, false), 7001);
  EXPECT_EQ(info.set_port(7443, true), 0);
  EXPECT_EQ(info.get_port(false), 7002);
  EXPECT_EQ(info.get_port(true), 7443);

  // Each selection reaches its own flag: secure wins over tls.
  struct flag_case {
    bool tls, secure;
  };
  for (const flag_case c :
       {flag_case{false, false}, flag_case{true, false}, flag_case{false, true}, flag_case{true, true}}) {
    agent_info fresh("primary", 443, 7001, nullptr);
    EXPECT_FALSE(fresh.set_port_opened(true, c.tls, c.secure));
    EXPECT_TRUE(fresh.get_port_opened(c.tls, c.secure));
    EXPECT_EQ(fresh.get_port_opened(false, false), !c.tls && !c.secure) << c.tls << c.secure;
    EXPECT_EQ(fresh.get_port_opened(true, false), c.tls && !c.secure) << c.tls << c.secure;
    EXPECT_EQ(fresh.get_port_opened(false, true), c.secure) << c.tls << c.secure;
    EXPECT_TRUE(fresh.set_port_opened(false, c.tls, c.secure));
  }

  EXPECT_EQ(info.exchange_value(5), 0);
  EXPECT_EQ(info.exchange_value(9), 5);
}

TEST(agent_info_test, copies_take_every_setting) {
  agent_info source("primary", 443, 7001, nullptr);
  source.set_failover_name("failover");
  source.set_failover_port(8443);
  source.switch_mcs();
  source.set_port_opened(true, false, false);
  source.set_port_opened(true, false, true);
  source.exchange_value(12);
  source.set_use_ssl(true);
  source.set_port(7443, true);
  source.set_port_opened(true, true, false);

  auto expect_like_source = [](agent_info& copy) {
    EXPECT_EQ(copy.get_mcs_name(), "failover");
    EXPECT_EQ(copy.get_mcs_port(), 8443);
    EXPECT_EQ(copy.get_port(false), 7001);
    EXPECT_EQ(copy.get_port(true), 7443);
    EXPECT_TRUE(copy.get_port_opened(false, false));
    EXPECT_TRUE(copy.get_port_opened(true, false));
    EXPECT_TRUE(copy.get_port_opened(false, true));
    EXPECT_TRUE(copy.get_use_ssl());
    EXPECT_EQ(copy.exchange_value(0), 12);
    copy.switch_mcs();
    EXPECT_EQ(copy.get_mcs_name(), "primary");
    EXPECT_EQ(copy.get_mcs_port(), 443);
  };
  agent_info target("elsewhere", 1, 2, nullptr);
  target.copy_from(source);
  expect_like_source(target);
  agent_info constructed(source);
  expect_like_source(constructed);

  // Copying a record onto itself changes nothing (and does not lock itself twice).
  source.copy_from(source);
  expect_like_source(source);
}

TEST(agent_info_test, listen_and_tls_copies_take_their_part_only) {
  agent_info plain("primary", 443, 7001, nullptr);
  plain.set_use_ssl(false);  // TLS is on unless configured off
  plain.set_port_opened(true, false, false);
  plain.set_port_opened(true, false, true);
  plain.exchange_value(3);

  agent_info target("elsewhere", 1, 2, nullptr);
  target.set_port(9443, true);
  target.copy_listen_from(plain);
  EXPECT_EQ(target.get_port(false), 7001);
  EXPECT_TRUE(target.get_port_opened(false, false));
  EXPECT_TRUE(target.get_port_opened(false, true));
  EXPECT_EQ(target.exchange_value(0), 3);
  EXPECT_EQ(target.get_port(true), 9443);  // the TLS port is not the source's to give
  EXPECT_EQ(target.get_mcs_name(), "elsewhere");

  // A source with TLS on gives its TLS port and flag instead of the plain ones.
  agent_info tls("primary", 443, 7005, nullptr);
  tls.set_use_ssl(true);
  tls.set_port(7443, true);
  tls.set_port_opened(true, true, false);
  agent_info second("elsewhere", 1, 2, nullptr);
  second.set_use_ssl(false);
  second.copy_listen_from(tls);
  EXPECT_EQ(second.get_port(true), 7443);
  EXPECT_TRUE(second.get_port_opened(true, false));
  EXPECT_EQ(second.get_port(false), 2);
  EXPECT_FALSE(second.get_port_opened(false, false));
  EXPECT_FALSE(second.get_use_ssl());

  second.copy_tls_from(tls);
  EXPECT_TRUE(second.get_use_ssl());
  EXPECT_EQ(second.get_port(true), 7443);
  EXPECT_EQ(second.get_port(false), 2);
  second.reset_tls();
  EXPECT_FALSE(second.get_use_ssl());
  EXPECT_EQ(second.get_port(true), 0);
  EXPECT_FALSE(second.get_port_opened(true, false));
}

TEST(agent_info_test, a_pause_that_outlasts_its_time_by_ten_minutes_was_a_hibernation) {
  // sleep(5000) is a hibernation once more than 5 + 600 seconds passed on the wall clock.
  struct hibernation_case {
    double passed;
    bool hibernated;
  };
  for (const hibernation_case c :
       {hibernation_case{700, true}, hibernation_case{606, true}, hibernation_case{605, false},
        hibernation_case{604, false}, hibernation_case{0, false}}) {
    clocked_agent info;
    info.wake();  // the pause ends at once; only the wall clock says how long it took
    EXPECT_FALSE(info.first_work_request_delay(5000));
    info.readings = {1000, 1000 + c.passed};
    info.wake();
    line_capture lines;
    EXPECT_FALSE(info.sleep(5000));
    EXPECT_EQ(lines.contains("<7188>wakeup after hibernate detected."), c.hibernated) << c.passed;

    // After a hibernation the first work request is delayed again.
    lines.clear();
    info.wake();
    EXPECT_FALSE(info.first_work_request_delay(5000));
    EXPECT_EQ(lines.contains("<7189>first work request delayed for 5 seconds."), c.hibernated) << c.passed;
  }
}

TEST(agent_info_test, the_first_work_request_is_delayed_once) {
  clocked_agent info;
  line_capture lines;
  info.wake();
  EXPECT_FALSE(info.first_work_request_delay(2500));
  EXPECT_TRUE(lines.contains("<7189>first work request delayed for 2.5 seconds."));
  EXPECT_TRUE(lines.contains("<7190>first work request delay finished."));
  EXPECT_FALSE(info.first_work_request_delay(60000));  // would wait a minute if it paused again
  EXPECT_EQ(count_of(lines, "<7189>"), 1u);
  EXPECT_EQ(count_of(lines, "<7190>"), 1u);

  // A terminated wake-up queue ends the delay at once, and says so.
  clocked_agent ending;
  ending.terminate_wakeup_queue();
  EXPECT_TRUE(ending.first_work_request_delay(60000));
  EXPECT_FALSE(ending.first_work_request_delay(60000));
}

TEST(agent_info_test, pauses_wait_on_the_given_queue_and_end_as_it_says) {
  waitqueue given(1, 0);
  agent_info info("primary", 443, 7001, &given);
  info.wake();
  EXPECT_EQ(given.size(), 1);
  EXPECT_FALSE(info.sleep(60000));  // takes the wake-up element
  EXPECT_EQ(given.size(), 0);
  EXPECT_FALSE(info.sleep(1));  // time-out
  EXPECT_FALSE(info.sleep(0));  // no pause at all (the queue's 0 would mean without limit)

  // A copy pauses on the same queue.
  agent_info copy(info);
  copy.wake();
  EXPECT_EQ(given.size(), 1);

  info.terminate_wakeup_queue();
  EXPECT_TRUE(given.is_terminated());
  EXPECT_FALSE(info.sleep(60000));  // the element queued before the end is still taken
  EXPECT_TRUE(info.sleep(60000));
  EXPECT_TRUE(info.sleep(60000));  // and so does every later pause, at once
  EXPECT_TRUE(copy.sleep(0));
}

TEST(agent_info_test, check_wakeup_tells_a_wake_up_from_the_time_running_out) {
  agent_info info("primary", 443, 7001, nullptr);
  EXPECT_FALSE(info.check_wakeup(1));
  EXPECT_FALSE(info.check_wakeup(0));
  info.wake();
  EXPECT_TRUE(info.check_wakeup(60000));
  info.terminate_wakeup_queue();
  EXPECT_TRUE(info.check_wakeup(60000));
  EXPECT_TRUE(info.check_wakeup(0));
}

TEST(agent_info_test, the_agent_protocols_settings_and_counters) {
  agent_info info("primary", 443, 7001, nullptr);
  EXPECT_TRUE(info.get_use_ssl());  // TLS unless configured off
  EXPECT_TRUE(info.get_browse_enabled());
  EXPECT_TRUE(info.get_last_connect().isillegal());  // never connected
  EXPECT_EQ(info.get_connect_failures(), 0);
  EXPECT_FALSE(info.get_ssl_flag());

  info.set_hostname("host1");
  info.set_local_address("127.0.0.2");
  info.set_mcsgroup("group A");
  info.set_ssl_flag(true);
  info.set_browse_enabled(false);
  info.set_last_connect(datetime::from_unix_seconds(1700000000));
  info.count_connect_failure();
  info.count_connect_failure();
  agent_info copy(info);
  EXPECT_EQ(copy.get_hostname(), "host1");
  EXPECT_EQ(copy.get_local_address(), "127.0.0.2");
  EXPECT_EQ(copy.get_mcsgroup(), "group A");
  EXPECT_TRUE(copy.get_ssl_flag());
  EXPECT_FALSE(copy.get_browse_enabled());
  EXPECT_EQ(copy.get_last_connect().to_unix_seconds(), 1700000000);
  EXPECT_EQ(copy.get_connect_failures(), 2);

  // The counter wraps as a 32-bit count, and a negative one starts again at 1.
  for (int i = 0; i < 2; ++i) info.count_connect_failure();
  EXPECT_EQ(info.get_connect_failures(), 4);
  info.reset_connect_failures();
  EXPECT_EQ(info.get_connect_failures(), 0);
}

TEST(agent_info_test, the_failure_count_wraps_and_starts_again) {
  EXPECT_EQ(agent_info::next_failure_count(0), 1);
  EXPECT_EQ(agent_info::next_failure_count(2147483646), 2147483647);
  EXPECT_EQ(agent_info::next_failure_count(2147483647), -2147483647 - 1);
  EXPECT_EQ(agent_info::next_failure_count(-2147483647 - 1), 1);
  EXPECT_EQ(agent_info::next_failure_count(-1), 1);
}

TEST(agent_info_test, waiting_for_the_listen_port) {
  // The wake-up queue is terminated, so every slice of the wait ends at once.
  agent_info info("primary", 443, 7001, nullptr);
  info.set_use_ssl(false);
  info.terminate_wakeup_queue();
  line_capture lines;
  EXPECT_FALSE(info.wait_for_listen_port(60000, 100, false));
  EXPECT_TRUE(lines.contains("<8659>No non-loopback listen port opened, continuing anyway"));
  EXPECT_FALSE(info.wait_for_listen_port(60000, 0, true));  // a slice of 0 still uses up the time
  EXPECT_TRUE(lines.contains("<8659>No loopback listen port opened, continuing anyway"));

  lines.clear();
  info.set_port_opened(true, false, false);
  EXPECT_TRUE(info.wait_for_listen_port(60000, 100, false));
  EXPECT_FALSE(info.wait_for_listen_port(0, 100, true));  // the secure flag is still clear
  info.set_port_opened(true, false, true);
  EXPECT_TRUE(info.wait_for_listen_port(0, 100, true));

  // With TLS on, the TLS port's flag is the one waited for.
  info.set_use_ssl(true);
  EXPECT_FALSE(info.wait_for_listen_port(1000, 100, false));
  info.set_port_opened(true, true, false);
  EXPECT_TRUE(info.wait_for_listen_port(1000, 100, false));
  EXPECT_EQ(count_of(lines, "<8659>"), 2u);
}

TEST(agent_info_test, waiting_for_the_supervisor_queue) {
  agent_info info("primary", 443, 7001, nullptr);
  info.terminate_wakeup_queue();
  line_capture lines;
  EXPECT_FALSE(info.wait_for_sup_queue(60000, 100));
  EXPECT_TRUE(lines.contains("<10506>Default sup receive queue not created yet"));

  info.table().set_sup(ctl_supp(new ctl_test::idle_sup(nullptr, &info.table(), ctl_test::new_state("SUP", 0))));
  lines.clear();
  EXPECT_TRUE(info.wait_for_sup_queue(60000, 100));
  EXPECT_TRUE(info.wait_for_sup_queue(0, 100));
  EXPECT_FALSE(lines.contains("<10506>"));
}

TEST(agent_info_test, a_sleep_mode_wakeup_cancels_the_running_plugins) {
  struct power_case {
    double before, after, now;
    bool wakeup;
  };
  const power_case cases[] = {
      {0, 1000, 2000, false},                                // no time before
      {1000, 0, 2000, false},                                // no time after
      {1000, 1000, 2000, false},                             // before not earlier than after
      {1500, 1000, 2000, false}, {1000, 1600, 1600, false},  // now not later than after
      {1000, 1600, 1200, false}, {1000, 1600, 1601, true},
  };
  for (const power_case& c : cases) {
    clocked_agent info;
    ctl_statep sup_state = ctl_test::new_state("SUP", 0);
    info.table().set_sup(ctl_supp(new ctl_test::idle_sup(nullptr, &info.table(), sup_state)));
    ctl_statep work = ctl_test::new_state("W", 1);
    info.table().enter_manager("3060-W#1", ctl_manp(new ctl_test::idle_manager(&info.table(), work)));
    info.set_power_mode_times(c.before, c.after);
    info.readings = {c.now};

    line_capture lines;
    EXPECT_EQ(info.process_power_mode_event(), c.wakeup) << c.before << " " << c.after << " " << c.now;
    EXPECT_EQ(
        lines.contains("<9954>agent detected a sleep mode wakeup after 10 minutes asleep, cancelling running plugins."),
        c.wakeup);
    ASSERT_EQ(work->recv_queue()->count(), c.wakeup ? 1 : 0);
    if (c.wakeup) {
      ctl_messagep cancel;
      ctl_queuep reply;
      ASSERT_EQ(work->recv_queue()->dequeue(cancel, reply, 1), ctl_queue::dequeued_ret);
      EXPECT_EQ(cancel->get_type(), ctl_mtype::cancel);
    }
  }

  // Without a supervisor nothing can be cancelled: the wake-up is still reported.
  clocked_agent alone;
  alone.set_power_mode_times(1000, 1600);
  alone.readings = {1601};
  line_capture lines;
  EXPECT_FALSE(alone.process_power_mode_event());
  EXPECT_TRUE(lines.contains("<9954>"));
}

// Threads: copies in both directions at once, and pauses ended from another thread.

TEST(agent_info_threads, two_records_copying_each_other_do_not_deadlock) {
  agent_info a("a", 1, 7001, nullptr);
  agent_info b("b", 2, 7002, nullptr);
  constexpr int rounds = 20000;
  std::thread forth([&] {
    for (int i = 0; i < rounds; ++i) a.copy_from(b);
  });
  std::thread back([&] {
    for (int i = 0; i < rounds; ++i) {
      b.copy_from(a);
      b.copy_listen_from(a);
      b.copy_tls_from(a);
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < rounds; ++i) (void)a.get_mcs_name();
  });
  forth.join();
  back.join();
  reader.join();
  // Whichever copy ran last, both records hold one of the two original settings, never a mix.
  EXPECT_EQ(a.get_mcs_name() == "a", a.get_mcs_port() == 1);
  EXPECT_EQ(b.get_mcs_name() == "a", b.get_mcs_port() == 1);
}

TEST(agent_info_threads, pauses_end_when_another_thread_wakes_or_terminates) {
  agent_info info("primary", 443, 7001, nullptr);
  bool first = true;
  bool second = false;
  std::thread sleeper([&] {
    first = info.sleep(600000);
    second = info.sleep(600000);
  });
  info.wake();
  info.terminate_wakeup_queue();
  sleeper.join();
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
}

TEST(agent_info_threads, the_listen_port_opened_by_another_thread_ends_the_wait) {
  agent_info info("primary", 443, 7001, nullptr);
  info.set_use_ssl(false);
  std::thread opener([&] {
    info.set_port_opened(true, false, false);
    info.wake();
  });
  EXPECT_TRUE(info.wait_for_listen_port(600000, 50, false));
  opener.join();
}

}  // namespace agent_info_tests
