/*
 * Feeds log texts to the masker and compares the whole result, so a row fails both when a secret
 * survives and when text around it changes. Key names are also tested directly through
 * is_secret_key, and pieces through secret_spans followed by mask_piece, which takes offsets into
 * the whole text. The flag test is state shared by the whole process: the one case that installs
 * it has to remove it again before it ends.
 */
#include "text/secretmask.h"

#include <gtest/gtest.h>

namespace {

// One input and the exact text expected back; both tables of masked spellings use it.
struct row {
  const char* in;
  const char* out;
};

// Every spelling of a secret that logs carry, each with its value masked.
TEST(secretmask, every_spelling_is_masked) {
  // The rows pin where a value ends. In "p1=password=a pwd=b" the key p1 is no secret, so the scan
  // moves on to the second "=", whose value "a" stops at the blank because "pwd=" reads as a new
  // key. In "login password=hunter2 failed" no separator follows "failed", so it counts as part of
  // the value and is masked too. In the row with value, sqlpassword and name, the first value is
  // recognised last, and its span must be sorted back to the front before masking.
  const row rows[] = {
      // key=value, any case, blanks around "="
      {"password=hunter2", "password=****"},
      {"PASSWORD=hunter2", "PASSWORD=****"},
      {"password= hunter2", "password= ****"},
      {"password = hunter2", "password = ****"},
      {"login user=sa password=Secr3t! db=x", "login user=sa password=**** db=x"},
      {"p1=password=a pwd=b", "p1=password=**** pwd=****"},
      // a value runs to the end of its field: over blanks, up to the next item or the line end
      {"Password=S3cr3t S3cr3t", "Password=****"},
      {"login password=hunter2 failed", "login password=****"},
      {"password=a b (retry 2)", "password=**** (retry 2)"},
      {"password=a b  \nnext line", "password=****  \nnext line"},
      {"Password: S3cr3t S3cr3t", "Password: ****"},
      // connection strings: blanks inside an unquoted value, ";" ends it
      {"Server=db1;User Id=sa;Password=my secret pass;Database=x", "Server=db1;User Id=sa;Password=****;Database=x"},
      {"Data Source=db1;Pwd=a b c", "Data Source=db1;Pwd=****"},
      {"PWD=x;Server=y", "PWD=****;Server=y"},
      // quoted values, escaped quotes, XML attributes
      {"password=\"a b\" next=1", "password=\"****\" next=1"},
      {"password='a b'", "password='****'"},
      {"password=\"a\\\"b c\" x=1", "password=\"****\" x=1"},
      {"password = \"spaced\"", "password = \"****\""},
      {"password=\"unterminated", "password=\"****"},
      {"<conn user=\"sa\" password=\"p w&amp;d\" port=\"1\"/>", "<conn user=\"sa\" password=\"****\" port=\"1\"/>"},
      {"<x session-ticket='t1' />", "<x session-ticket='****' />"},
      {"<snapup sessionid=\"77\" wid=\"W\"/>", "<snapup sessionid=\"****\" wid=\"W\"/>"},
      {"arg1=\"password=xyz\"", "arg1=\"password=****\""},
      // quoted keys and JSON
      {"{\"password\": \"hunter 2\"}", "{\"password\": \"****\"}"},
      {"{\"password\":\"x\",\"user\":\"sa\"}", "{\"password\":\"****\",\"user\":\"sa\"}"},
      {"{'password': 'x'}", "{'password': '****'}"},
      {"{\"password\": \"a\\\"b\"}", "{\"password\": \"****\"}"},
      {"{\"token\": 12345, \"id\": 7}", "{\"token\": ****, \"id\": 7}"},
      // key: value
      {"password: hunter2", "password: ****"},
      {"Password : hunter2", "Password : ****"},
      {"X-Api-Key: k3y", "X-Api-Key: ****"},
      // command-line flags
      {"--password hunter2 --user sa", "--password **** --user sa"},
      {"--password=hunter2", "--password=****"},
      {"--sqlpassword=abc --vardir=/v", "--sqlpassword=**** --vardir=/v"},
      {"--token \"a b\"", "--token \"****\""},
      {"--password S3cr3t S3cr3t --user sa", "--password **** --user sa"},
      {"--password-file /etc/qk/pw", "--password-file ****"},
      {"sqlcmd -S db1 -U sa -P hunter2 -d x", "sqlcmd -S db1 -U sa -P **** -d x"},
      // XML elements and name/value pairs
      {"<password>hunter 2</password>", "<password>****</password>"},
      {"<Password type=\"plain\">x</Password>", "<Password type=\"plain\">****</Password>"},
      {"<param name=\"password\" value=\"hunter2\"/>", "<param name=\"password\" value=\"****\"/>"},
      // the writer of control messages puts the value first
      {"<flag value=\"hunter2\" name=\"password\"/>", "<flag value=\"****\" name=\"password\"/>"},
      {"<f value=\"a\" sqlpassword=\"b\" name=\"pwd\"/>", "<f value=\"****\" sqlpassword=\"****\" name=\"pwd\"/>"},
      // the key words
      {"password1=hunter2", "password1=****"},
      {"sqlPassword=x", "sqlPassword=****"},
      {"passwd=x", "passwd=****"},
      {"passphrase=open-sesame", "passphrase=****"},
      {"pass=x", "pass=****"},
      {"db_pass=x", "db_pass=****"},
      {"secret=s3", "secret=****"},
      {"client_secret=s3", "client_secret=****"},
      {"token=abc", "token=****"},
      {"access_token=abc", "access_token=****"},
      {"apikey=k", "apikey=****"},
      {"api_key=k", "api_key=****"},
      {"cipherkey=k", "cipherkey=****"},
      {"ticket=AbC/9+==", "ticket=****"},
      {"worktickethash=0123abcd", "worktickethash=****"},
      // a key word among the key's other words
      {"password_file=/etc/qk/pw", "password_file=****"},
      {"db.password.enc=AbC0==", "db.password.enc=****"},
      {"password_hint=Name of first pet", "password_hint=****"},
      {"api_key_file=/k", "api_key_file=****"},
      {"<db.password.enc>x</db.password.enc>", "<db.password.enc>****</db.password.enc>"},
      {"{\"password_file\": \"/p\"}", "{\"password_file\": \"****\"}"},
  };
  // The input is printed on failure, since the rows have no names of their own.
  for (const row& r : rows) EXPECT_EQ(mask_secrets(r.in), r.out) << r.in;
}

// No key word covers "ap" and these rows hold none of the stems, so without the installed test
// they would be passed over before any scan.
TEST(secretmask, flags_the_option_layer_names_in_either_attribute_order) {
  // The option layer's test knows the flags no key word names ("ap", the password alias).
  set_secret_flag_test([](std::string_view name) { return name == "ap"; });
  // The third row shows that a remembered value lasts only to the ">" of its element: "s3cret"
  // isn't tied to the name in the next one.
  const row rows[] = {
      {"<flag name=\"ap\" value=\"s3cret\"/>", "<flag name=\"ap\" value=\"****\"/>"},
      {"<flag value=\"s3cret\" name=\"ap\"/>", "<flag value=\"****\" name=\"ap\"/>"},
      {"<flag value=\"s3cret\"/><flag name=\"ap\"/>", "<flag value=\"s3cret\"/><flag name=\"ap\"/>"},
      {"<flag value=\"plain\" name=\"vardir\"/>", "<flag value=\"plain\" name=\"vardir\"/>"},
  };
  for (const row& r : rows) EXPECT_EQ(mask_secrets(r.in), r.out) << r.in;
  // The loop above uses EXPECT, which carries on after a failure, so this reset is reached and
  // later tests run without the flag test.
  set_secret_flag_test(nullptr);
}

TEST(secretmask, other_text_is_left_alone) {
  // Near misses, each stopped by a different rule. "passwordless" fails because the letter after
  // "password" starts no new word, and "bypass" because "pass" counts only as a whole word.
  // "password= db=x" has an empty value, as a key after blanks is the next item. The "::" around
  // "password" is no separator, and lower-case "-p" is not the "-P" flag.
  const char* const rows[] = {
      "no secrets here",
      "a=b c=d",
      "passwordless=true",
      "bypass=1",
      "passwordless_mode=on",
      "bypass_cache=1",
      "tokenizer: on",
      "compass: north",
      "-p 5",
      "=password",
      "password=",
      "password=\"\"",
      "password= db=x",
      "dacl::password::check",
      "2015/12/13-09:46:40.25000 qktest[qktest]  ERROR: <0001> password",
      ("Found assembly: 'Microsoft.SqlServer.Smo,version=\"12.0.0.0\",culture=\"neutral\","
       "publicKeyToken=\"89845dcd8080cc91\",processorArchitecture=\"MSIL\"'"),
  };
  for (const char* r : rows) EXPECT_EQ(mask_secrets(r), r) << r;
}

TEST(secretmask, secret_key_names) {
  // "api_key2" becomes "apikey2" and loses its trailing digit before the suffix check. In
  // "password2_old" the 2 is skipped, and "old" then starts a new word. "dbPass" counts because an
  // upper-case letter after a lower-case one starts a word.
  for (const char* key : {"Password", "db.passwd", "session_ticket_id", "PWD", "dbPass", "x-api-key", "api_key2",
                          "password_file", "db.password.enc", "passwordFile", "password2_old", "pass_phrase",
                          "secret_access_key_id", "sessionid", "session_id", "SessionId"})
    EXPECT_TRUE(is_secret_key(key)) << key;
  // In "sessionidle" the key word "sessionid" is followed by "l", which starts no word, and "key"
  // alone is not in the table. The public key token names end in "token" but are let go before the
  // table is consulted.
  for (const char* key : {"passwordless", "user", "bypass", "bypass_mode", "secretary", "sortkey", "key", "tokenizer",
                          "session", "sessionidle", "publicKeyToken", "PublicKeyToken", "public_key_token"})
    EXPECT_FALSE(is_secret_key(key)) << key;
}

TEST(secretmask, pieces_of_a_masked_text) {
  // "login %s password=%s;ok": the second piece lies in a secret, the first does not.
  const std::string text = "login sa password=hunter2;ok";
  auto spans = secret_spans(text);
  // An ASSERT, because the next line reads spans[0]. The span is bytes 18 to 25, up to the ";".
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(text.substr(spans[0].first, spans[0].second - spans[0].first), "hunter2");
  EXPECT_EQ(mask_piece(text, spans, 6, 8), "sa");
  // This piece is exactly the secret, so nothing but the mask is left.
  EXPECT_EQ(mask_piece(text, spans, 18, 25), "****");
  // The piece starts at byte 9, before the span, so "password=" is copied first and the mask
  // follows.
  EXPECT_EQ(mask_piece(text, spans, 9, 25), "password=****");
}

}  // namespace
