// For tests that describe storage-protocol messages without starting the socket library: the
// command-type table, which that start builds, is built before every test of the binary (a test
// that ends the library releases it).
#pragma once

#include <gtest/gtest.h>

#include "net/message.h"

class message_table_listener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { message::initstaticmessageinfo(); }
};

inline const bool message_table_listener_added = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new message_table_listener);
  return true;
}();
