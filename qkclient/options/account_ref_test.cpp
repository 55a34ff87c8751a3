// The account grammar: identity split and reconciliation, the authorization-domain check, and
// short and sealed account references.
#include "options/account_ref.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/debug.h"
#include "diag/debug.h"
#include "diag/output.h"

namespace {

// The user-log lines posted while it lives.
class userlog_capture {
 public:
  // The hook receives the address of lines, so a capture must stay where it was built and outlive
  // all posting. Debug output goes to its own temporary file first, which keeps it out of the
  // console file and the collected lines.
  userlog_capture() {
    debug_sink_ = tmpfile();
    debug::redirect(debug_sink_);
    console_ = tmpfile();
    output::create("qktest");
    output::set_console(console_, console_);
    output::set_hook(&userlog_capture::hook, &lines);
  }
  // The log and the debug stream let go of the two files before they are closed; closing first
  // would leave them holding dead FILE pointers.
  ~userlog_capture() {
    output::destroy();
    debug::redirect(nullptr);
    fclose(console_);
    fclose(debug_sink_);
  }
  std::vector<std::string> lines;

 private:
  // Static because the hook is a plain function pointer; data carries the vector back in. The line
  // is copied into a string, so it can still be read after the posting call returns.
  static void hook(void* data, int, int, bool, const char* line) {
    static_cast<std::vector<std::string>*>(data)->emplace_back(line);
  }
  FILE* debug_sink_;
  FILE* console_;
};

std::string as_text(const ustring& u) { return u.to_std(); }

TEST(account_id, identity_text_splits_into_user_domain_and_home) {
  struct row {
    const char* id;
    const char* user;
    const char* domain;
    const char* home;
  };
  // An absent or empty domain becomes "default" and an absent home account "/": "alice@/finance"
  // has nothing between "@" and "/", so it gives "default" and "/finance".
  const row rows[] = {
      {"alice", "alice", "default", "/"},
      {"alice@corp", "alice", "corp", "/"},
      {"alice@corp/finance/ledger", "alice", "corp", "/finance/ledger"},
      {"alice@/finance", "alice", "default", "/finance"},
      {"alice@corp/", "alice", "corp", "/"},
      {"@", "", "default", "/"},
      {"@/", "", "default", "/"},
      {"a@b@c/d", "a", "b@c", "/d"},  // the first "@" splits
      {"a@b\\c", "a", "b\\c", "/"},   // only "/" separates the home account in the identity text
  };
  userlog_capture log;
  for (const row& r : rows) {
    SCOPED_TRACE(r.id);
    // Fresh, empty values for each row: values left from the row before would count as separately
    // given ones and post conflict warnings, which the check after the loop forbids.
    ustring user, domain, home;
    ASSERT_TRUE(parse_account_id(r.id, user, domain, home));
    EXPECT_EQ(as_text(user), r.user);
    EXPECT_EQ(as_text(domain), r.domain);
    EXPECT_EQ(as_text(home), r.home);
  }
  EXPECT_TRUE(log.lines.empty());
}

TEST(account_id, identity_text_wins_over_given_values_with_one_warning_each) {
  userlog_capture log;
  // Equal values and values the identity text leaves alone are no conflict; backslashes and
  // doubled slashes of the given values are normalised first.
  ustring user = "alice", domain = "corp", home = "\\\\fin//x";
  // The literal holds \\fin//x, which normalises to /fin/x. That equals the home account in the
  // identity text, so no warning may appear.
  ASSERT_TRUE(parse_account_id("alice@corp/fin/x", user, domain, home));
  EXPECT_EQ(as_text(home), "/fin/x");
  EXPECT_TRUE(log.lines.empty());

  user = "bob";
  domain = "other";
  home = "/h";
  ASSERT_TRUE(parse_account_id("alice@corp/fin", user, domain, home));
  EXPECT_EQ(as_text(user), "alice");
  EXPECT_EQ(as_text(domain), "corp");
  EXPECT_EQ(as_text(home), "/fin");
  // The log was empty before this call, so the three lines are all its own, in the order user
  // name, domain, home account.
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_NE(log.lines[0].find("Both --id and --username have been specified.  Using \"alice\" for username"),
            std::string::npos);
  EXPECT_NE(log.lines[1].find("Both --id and --domain have been specified.  Using \"corp\" for domain"),
            std::string::npos);
  EXPECT_NE(log.lines[2].find("Both --id and --homeacnt have been specified.  Using \"/fin\" for homeacnt"),
            std::string::npos);

  // An empty identity text changes nothing but the normalisation.
  user = "x\\y";
  domain = ustring();
  // The empty domain stays empty here: "default" is filled in only when there is an identity text
  // to split.
  EXPECT_FALSE(parse_account_id("", user, domain, home));
  EXPECT_EQ(as_text(user), "x/y");
  EXPECT_EQ(as_text(domain), "");
}

TEST(account_id, account_path_is_made_relative_to_the_authorization_domain) {
  struct row {
    const char* domain;
    const char* path;
    bool ok;
    const char* result;
  };
  // The domain must match whole path components and in the same case, so /DX/Y is outside /D and
  // /D/X is outside /d. A domain without a leading slash still matches: D\E against \D\E\F leaves
  // F. A path equal to the domain leaves the empty text.
  const row rows[] = {
      {"/D", "/D/X", true, "X"},   {"/D", "/D", true, ""},    {"/D", "/DX/Y", false, "DX/Y"},
      {"/D", "X", true, "X"},      {"", "/A/B", true, "A/B"}, {"D\\E", "\\D\\E\\F", true, "F"},
      {"/D", "//D//X", true, "X"}, {"/D", "", true, ""},      {"/d", "/D/X", false, "D/X"},
  };
  userlog_capture log;
  size_t errors = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.domain) + " " + r.path);
    ustring domain = r.domain, path = r.path;
    EXPECT_EQ(check_authorization_domain(domain, path), r.ok);
    EXPECT_EQ(as_text(path), r.result);
    if (!r.ok) ++errors;
  }
  // One error line for each refused path and none for an accepted one; the table has two refusals.
  // Being an ASSERT, it also guards the access to lines[0] below.
  ASSERT_EQ(log.lines.size(), errors);
  EXPECT_NE(log.lines[0].find("Specified account (DX/Y) does not fall within the current authorization domain (D)."),
            std::string::npos)
      << log.lines[0];
}

TEST(account_ref, short_and_sealed_references_round_trip) {
  hashcode h;
  h.from_hex("00112233445566778899aabbccddeeff01234567");
  const ustring ref = hash_to_account_ref(h);
  EXPECT_EQ(as_text(ref), "ref{00112233445566778899aabbccddeeff01234567}");
  EXPECT_TRUE(is_account_ref(ref));
  EXPECT_TRUE(account_ref_to_hash(ref) == h);

  const ustring sealed = hash_to_sealed_account_ref(h);
  // 4 bytes of "ref{", 40 hash digits, 8 seal digits and "}" make 53, so the seal starts at offset
  // 44 and the brace stands at 52.
  ASSERT_EQ(sealed.bytelength(), 53);
  EXPECT_EQ(as_text(sealed.substr(0, 44)), "ref{00112233445566778899aabbccddeeff01234567");
  EXPECT_TRUE(sealed_account_ref_to_hash(sealed) == h);
  // Upper-case "REF{" and an upper-case seal are accepted; characters after the 53rd are ignored.
  const ustring upper = ustring("REF{") + sealed.substr(4, 40) + sealed.substr(44, 8).upper() + "}";
  EXPECT_TRUE(sealed_account_ref_to_hash(upper) == h);
  EXPECT_TRUE(sealed_account_ref_to_hash(sealed + "tail") == h);
}

TEST(account_ref, malformed_or_mis_sealed_texts_give_the_empty_data_hash) {
  hashcode h;
  h.from_hex("00112233445566778899aabbccddeeff01234567");
  const ustring ref = hash_to_account_ref(h);
  const ustring sealed = hash_to_sealed_account_ref(h);
  // Changes only the first seal digit, to a value that surely differs: "0" becomes "1", any other
  // digit becomes "0". Length and form stay valid, so only the seal comparison can refuse it.
  ustring wrong_seal = sealed.substr(0, 44) + (sealed[44] == '0' ? "1" : "0") + sealed.substr(45);
  const ustring cases[] = {
      ustring("REF{") + ref.substr(4),  // case counts for the short form
      ref.substr(0, 44),                // too short
      sealed,                           // the sealed form is not a short reference
  };
  for (const ustring& c : cases) {
    SCOPED_TRACE(c.to_std());
    EXPECT_TRUE(account_ref_to_hash(c) == empty_hashcode);
  }
  // In order: a short reference, a false seal, a wrong closing character, and a text of the right
  // length (4 + 48 + 1 = 53) whose body is not hex.
  const ustring sealed_cases[] = {ref, wrong_seal, sealed.substr(0, 52) + "]",
                                  ustring("ref{") + ustring('x', 48) + "}"};
  for (const ustring& c : sealed_cases) {
    SCOPED_TRACE(c.to_std());
    EXPECT_TRUE(sealed_account_ref_to_hash(c) == empty_hashcode);
  }
  EXPECT_FALSE(is_account_ref("ref{"));
  EXPECT_FALSE(is_account_ref("ref{x"));
  EXPECT_TRUE(is_account_ref("ref{x}"));
}

TEST(account_ref, seal_follows_the_prefix_setting) {
  hashcode h;
  h.from_hex("00112233445566778899aabbccddeeff01234567");
  // The seal is the first 8 hex digits of SHA-1(prefix + 40 lower-case hex digits).
  hashcode expected;
  const std::string text = std::string(kDefaultSealPrefix) + "00112233445566778899aabbccddeeff01234567";
  // Works out the seal apart from the code under test, over 7 + 40 = 47 bytes, so a change in the
  // digest input shows up even when writing and reading still agree.
  lowhash::hash_buffer(expected, text.data(), static_cast<int32_t>(text.size()));
  const ustring sealed = hash_to_sealed_account_ref(h);
  EXPECT_EQ(as_text(sealed.substr(44, 8)), as_text(expected.to_hex().lower().substr(0, 8)));

  EXPECT_FALSE(set_account_ref_seal_prefix("short"));
  EXPECT_EQ(as_text(account_ref_seal_prefix()), kDefaultSealPrefix);
  ASSERT_TRUE(set_account_ref_seal_prefix("testpfx"));
  // A reference sealed under the default prefix stops being readable once the prefix changes,
  // while one written under the new prefix reads back.
  EXPECT_TRUE(sealed_account_ref_to_hash(sealed) == empty_hashcode);
  EXPECT_TRUE(sealed_account_ref_to_hash(hash_to_sealed_account_ref(h)) == h);
  // The prefix is shared by the whole process, so it is put back for the tests that run
  // afterwards.
  ASSERT_TRUE(set_account_ref_seal_prefix(kDefaultSealPrefix));
}

}  // namespace
