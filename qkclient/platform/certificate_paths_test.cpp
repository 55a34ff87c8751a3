/*
 * Checks that the certificate paths follow the process-wide folder and get exactly one separator.
 * Both tests change that folder, so each holds a guard that restores it.
 */
#include "platform/certificate_paths.h"

#include <gtest/gtest.h>

namespace {

// Saves the folder when constructed and puts it back on leaving the test, also after a failed
// check.
struct folder_guard {
  ustring saved = certificate_folder();
  ~folder_guard() { set_certificate_folder(saved); }
};

TEST(certificate_paths, FourNamesInTheFolder) {
  folder_guard keep;
  set_certificate_folder(ustring("/var/opt/qk/certs"));
  EXPECT_STREQ(certificate_key_filename().c_str(), "/var/opt/qk/certs/key.pem");
  EXPECT_STREQ(certificate_cert_filename().c_str(), "/var/opt/qk/certs/cert.pem");
  EXPECT_STREQ(certificate_chain_filename().c_str(), "/var/opt/qk/certs/chain.pem");
  EXPECT_STREQ(certificate_federated_key_filename().c_str(), "/var/opt/qk/certs/federated.key");
}

TEST(certificate_paths, ExactlyOneSeparator) {
  struct row {
    const char* folder;
    const char* key;
  } rows[] = {
      {"", "key.pem"},         {"/", "/key.pem"},          {"/etc/qk/", "/etc/qk/key.pem"},
      {"C:\\", "C:\\key.pem"}, {"certs", "certs/key.pem"},
  };
  folder_guard keep;
  // "certs" gains a "/", while "C:\" keeps its backslash as the separator.
  for (const row& r : rows) {
    set_certificate_folder(ustring(r.folder));
    EXPECT_STREQ(certificate_key_filename().c_str(), r.key) << r.folder;
  }
}

}  // namespace
