// A key file (0600) holding a known control body key for the tests of the body cipher, loaded
// while in scope and cleared after.
#pragma once

#include <sys/stat.h>

#include <string>

#include "ctl/ctl_keys.h"
#include "file/cipher_test_support.h"
#include "scratch_folder.h"

class test_keys {
 public:
  test_keys() {
    const std::string body = hex(cipher_vectors::mode1_key());
    path_ = folder_.write("qkkeys.conf", "# test keys\nctl_body_key=" + body + "\nagent_capsule_key=" +
                                             "ffeeddccbbaa99887766554433221100\n");
    chmod(path_.c_str(), 0600);
    ok_ = ctl_keys::load(ustring(path_.c_str()));
  }
  ~test_keys() { ctl_keys::clear(); }
  bool ok() const { return ok_; }

  static std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

 private:
  scratch_folder folder_;
  std::string path_;
  bool ok_ = false;
};
