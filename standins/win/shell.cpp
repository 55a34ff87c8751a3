/*
 * Turns a shell request to run a program into the start of a simulated service. The program path
 * is matched against this host's engine images in the estate, and the parameters decide the
 * single-user flag. A successful start is then written to the journal. A missing root, an
 * unconvertible text, an unmatched program or a std::exception all give the one file-not-found
 * answer.
 */
#include "standins/win/shell.h"

#include <cstdlib>
#include <string>

#include "sim/estate.h"
#include "sim/journal.h"
#include "sim/services.h"
#include "standins/win/wide_text.h"

namespace {
constexpr intptr_t kStarted = 42;
constexpr intptr_t kFileNotFound = 2;

// "-m" as a parameter of its own (blank or ';' separated) makes the start single-user.
bool single_user(const std::string& params) {
  // Pieces are cut at each blank or ';', so "-sX;-m" gives "-sX" and then "-m", which ends the
  // search.
  size_t at = 0;
  while (at < params.size()) {
    size_t end = params.find_first_of(" ;", at);
    if (end == std::string::npos) end = params.size();
    std::string p = params.substr(at, end - at);
    if (p == "-m" || p == "-m\"" || p.rfind("-m", 0) == 0) return true;
    at = end + 1;
  }
  return false;
}
}  // namespace

intptr_t ShellExecuteW(void*, const char16_t* verb, const char16_t* program, const char16_t* parameters,
                       const char16_t*, int32_t) {
  const char* root = std::getenv("QKSQL_SIM_ROOT");
  std::string v, prog, params;
  if (root == nullptr || *root == 0 || !wide_text::to_utf8(verb, &v) || !wide_text::to_utf8(program, &prog) ||
      !wide_text::to_utf8(parameters, &params)) {
    return kFileNotFound;
  }
  try {
    sim::estate e(root);
    auto inst = sim::find_engine_image(e, e.this_host(), prog);
    // An empty verb counts as "open"; another verb is refused even when the program matches.
    if (!inst || (!v.empty() && !sim::iequals(v, "open"))) return kFileNotFound;
    sim::start_service(*inst, false, single_user(params) ? "-m" : "", true);
    sim::journal_append(root, "shell", "started " + prog + " " + params);
    return kStarted;
  } catch (const std::exception&) {
    return kFileNotFound;
  }
}
