#include "text/secretmask.h"

#include <gtest/gtest.h>

namespace {

TEST(secretmask, masks_values_of_secret_keys) {
  struct row {
    const char* in;
    const char* out;
  };
  const row rows[] = {
      {"no secrets here", "no secrets here"},
      {"a=b c=d", "a=b c=d"},
      {"login user=sa password=Secr3t! db=x", "login user=sa password=**** db=x"},
      {"--sqlpassword=abc --vardir=/v", "--sqlpassword=**** --vardir=/v"},
      {"PWD=x;Server=y", "PWD=****"},
      {"ticket=AbC/9+== next", "ticket=**** next"},
      {"worktickethash=0123abcd", "worktickethash=****"},
      {"<conn user=\"sa\" password=\"p w&amp;d\" port=\"1\"/>", "<conn user=\"sa\" password=\"****\" port=\"1\"/>"},
      {"<x session-ticket='t1' />", "<x session-ticket='****' />"},
      {"password = \"spaced\"", "password = \"****\""},
      {"password=\"unterminated", "password=\"****"},
      {"password= next", "password= next"},
      {"password=\"\"", "password=\"\""},
      {"arg1=\"password=xyz\"", "arg1=\"password=****\""},
      {"p1=password=a pwd=b", "p1=password=**** pwd=****"},
      {"=password", "=password"},
  };
  for (const row& r : rows) EXPECT_EQ(mask_secrets(r.in), r.out) << r.in;
}

TEST(secretmask, secret_key_names) {
  EXPECT_TRUE(is_secret_key("Password"));
  EXPECT_TRUE(is_secret_key("db.passwd"));
  EXPECT_TRUE(is_secret_key("session_ticket_id"));
  EXPECT_FALSE(is_secret_key("passwordless"));
  EXPECT_FALSE(is_secret_key("user"));
}

}  // namespace
