#include "base/exceptions.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/exitcodes.h"
#include "base/msgerr_names.h"

const char* uexception::what() const noexcept {
  try {
    what_ = describe();
  } catch (...) {
    return "uexception";
  }
  return what_.c_str();
}

namespace {

struct msgerr_row {
  int32_t code;
  const char* name;
};

#define QK_MSGERR_ROW(name, code) {code, #name},
constexpr msgerr_row kMsgerrRows[] = {QK_MSGERR_CODES(QK_MSGERR_ROW, QK_MSGERR_ROW)};
#undef QK_MSGERR_ROW

// The name of every byte value, null where a code has none.
constexpr std::array<const char*, 256> kMsgerrNames = [] {
  std::array<const char*, 256> names{};
  for (const msgerr_row& row : kMsgerrRows) names[static_cast<size_t>(row.code)] = row.name;
  return names;
}();

// The one map between errno values and the system error codes the program classifies. The first
// row of an errno gives its code, the first row of a code its errno (so the order matters).
struct code_pair {
  int32_t system;
  int err;
};
constexpr code_pair kCodes[] = {
    {2, ENOENT},      {3, ENOTDIR},      {4, EMFILE},         {4, ENFILE},     {5, EACCES},
    {5, EPERM},       {5, EISDIR},       {6, EBADF},          {8, ENOMEM},     {17, EXDEV},
    {19, EROFS},      {32, EBUSY},       {32, ETXTBSY},       {33, EAGAIN},    {112, ENOSPC},
    {112, EDQUOT},    {39, ENOSPC},      {50, ENOTSUP},       {50, ENOSYS},    {80, EEXIST},
    {87, EINVAL},     {109, EPIPE},      {123, EILSEQ},       {145, ENOTEMPTY}, {183, EEXIST},
    {206, ENAMETOOLONG}, {223, EFBIG},   {995, EINTR},        {1117, EIO},     {1224, ETXTBSY},
    {1460, ETIMEDOUT}, {1921, ELOOP},
};

// Drops the trailing run of line ends and full stops that system texts carry.
ustring trimmed(const char* text) {
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
  return ustring(std::string(text, n));
}
}  // namespace

const char* msgerr_name(int32_t code) {
  return code >= 0 && code < 256 ? kMsgerrNames[static_cast<size_t>(code)] : nullptr;
}

std::string server_exception::describe() const {
  // The code's name, or "error (%d)" for one without a name, as every reply's code is shown.
  const char* name = msgerr_name(code_);
  return std::string("server_exception(") + (name ? std::string(name) : "error (" + std::to_string(code_) + ")") + ")";
}

ustring ustrerror_text(int err) { return ustrerror(err); }

unix_exception::unix_exception() : unix_exception(errno) {}

unix_exception::unix_exception(int err) : error_(err), description_(ustrerror_text(err)) {}

std::string unix_exception::describe() const {
  return std::string("Unix exception ") + description_.c_str() + "\n" + uexception::describe();
}

int32_t system_error_from_errno(int err) {
  for (const code_pair& p : kCodes)
    if (p.err == err) return p.system;
  return 0;
}

int errno_from_system_error(int32_t code) {
  for (const code_pair& p : kCodes)
    if (p.system == code) return p.err;
  return 0;
}

void platerror::capture() {
  int err = errno;
  code = source == SOURCE_SOCKETS || source == SOURCE_RUNTIME ? err : system_error_from_errno(err);
}

ustring platerror::describe() const {
  char buf[512];
  auto ucode = static_cast<uint32_t>(code);
  if (code == 0 || (ucode >= 0x20000001u && ucode <= 0x20000040u)) {
    snprintf(buf, sizeof buf, "code %lu: %s", static_cast<unsigned long>(ucode), exit_code_text(code).c_str());
    return ustring(buf);
  }
  ustring text;
  if (source == SOURCE_RUNTIME || source == SOURCE_SOCKETS) {
    text = trimmed(ustrerror_text(code).c_str());
  } else {
    // A result code of the system facility (0x8007nnnn) carries a system error in its low word.
    int32_t system = (ucode & 0xffff0000u) == 0x80070000u ? static_cast<int32_t>(ucode & 0xffffu) : code;
    if (int err = errno_from_system_error(system)) text = trimmed(ustrerror_text(err).c_str());
  }
  if (text.bytelength() == 0) text = "No error description string";
  if (code < 0)
    snprintf(buf, sizeof buf, "code 0x%lx: %s", static_cast<unsigned long>(ucode), text.c_str());
  else
    snprintf(buf, sizeof buf, "code %ld: %s", static_cast<long>(code), text.c_str());
  return ustring(buf);
}
