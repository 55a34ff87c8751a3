#include "platform/certificate_paths.h"

#include <mutex>
#include <string>

namespace {

std::mutex& folder_lock() {
  static std::mutex* m = new std::mutex;  // outlives every caller, also those at exit
  return *m;
}

std::string& folder_text() {
  static std::string* s = new std::string;
  return *s;
}

ustring in_certificate_folder(const char* name) { return certificate_path_append(certificate_folder(), name); }

}  // namespace

ustring certificate_folder() {
  std::lock_guard<std::mutex> hold(folder_lock());
  return ustring(folder_text());
}

void set_certificate_folder(const ustring& folder) {
  std::lock_guard<std::mutex> hold(folder_lock());
  folder_text() = folder.to_std();
}

ustring certificate_path_append(const ustring& folder, const char* name) {
  std::string out = folder.to_std();
  // The folder is a folder of this machine: joined with "/". A trailing backslash is kept as the
  // separator, so a folder written in Windows form does not get a second one.
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  out += name;
  return ustring(out);
}

ustring certificate_key_filename() { return in_certificate_folder("key.pem"); }
ustring certificate_cert_filename() { return in_certificate_folder("cert.pem"); }
ustring certificate_chain_filename() { return in_certificate_folder("chain.pem"); }
ustring certificate_federated_key_filename() { return in_certificate_folder("federated.key"); }
