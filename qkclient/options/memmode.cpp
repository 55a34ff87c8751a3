// Memory-mode selection of the application frame.
#include "options/memmode.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/memman.h"

namespace {

// The last argument that starts with one of the prefixes, without the prefix; null when none does.
const char* last_value(int argc, char** argv, const char* prefix, const char* other) {
  // Later arguments overwrite earlier ones. The result points into argv and is valid as long as
  // that is.
  const char* value = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    // The comparison minds case, so the two given spellings match but a mixed one like "--MemMan="
    // does not.
    if (strncmp(argv[i], prefix, strlen(prefix)) == 0) {
      value = argv[i] + strlen(prefix);
    } else if (other && strncmp(argv[i], other, strlen(other)) == 0) {
      value = argv[i] + strlen(other);
    }
  }
  return value;
}

// Trigger tags must outlive the process's statistics records, which keep the pointer.
struct kept_tag {
  kept_tag* next;
  // Start of the text, which runs on past the struct in the same allocation.
  char text[1];
};
// Head of the list of kept tags. It holds on to the blocks, which are not freed here.
kept_tag* g_kept_tags = nullptr;

const char* keep_tag(const std::string& tag) {
  // text[1] already has room for the terminator, so adding the tag's length is enough for the copy
  // of size + 1 bytes below.
  auto* k = static_cast<kept_tag*>(malloc(sizeof(kept_tag) + tag.size()));
  if (!k) return nullptr;
  memcpy(k->text, tag.c_str(), tag.size() + 1);
  k->next = g_kept_tags;
  g_kept_tags = k;
  return k->text;
}

}  // namespace

uint32_t select_memory_mode(int argc, char** argv) {
  const char* env = getenv("MEMMAN");
  // A std::string must not be built from null, which getenv returns for an unset variable.
  std::string mode = env ? env : "";
  // The command line wins over the environment. An empty "--memman=" also counts and so switches
  // off a mode set there.
  if (const char* arg = last_value(argc, argv, "--MEMMAN=", "--memman=")) mode = arg;
  if (mode.empty()) return 0;
  fprintf(stderr, "Found MEMMAN=%s\n", mode.c_str());
  static const struct {
    const char* name;
    uint32_t flags;
  } modes[] = {
      {"STATS", memman::MODE_STATS}, {"CHECK", memman::MODE_CHECK}, {"PAGE", memman::MODE_PAGE},
      {"PROT", memman::MODE_PROT},   {"FIXED", memman::MODE_FIXED}, {"STATSREPEAT", memman::MODE_STATSREPEAT},
  };
  for (const auto& m : modes)
    if (strcasecmp(mode.c_str(), m.name) == 0) return m.flags;
  // An unknown name is reported but gives the same 0 as no mode, so the program still starts.
  fprintf(stderr, "Bad memory mode: %s\n", mode.c_str());
  return 0;
}

void init_memory_mode(int argc, char** argv, const char* appname) {
  uint32_t flags = select_memory_mode(argc, argv);
  // Runs for mode 0 too, and before the trigger is set.
  memman::initialize(flags, appname);
  const char* trigger = last_value(argc, argv, "--memmantrigger=", nullptr);
  if (trigger && *trigger) set_memman_trigger(trigger);
}

// Expects four fields, tag,t,count,value. For example "buf,t,10,64" gives the tag buf with pool
// true, count 10 and value 64.
bool set_memman_trigger(const char* text) {
  std::vector<std::string> fields;
  std::string all = text ? text : "";
  size_t start = 0;
  // Empty fields are kept, so "a,,1,2" still has four and "a,b" is refused with two.
  for (;;) {
    size_t comma = all.find(',', start);
    fields.push_back(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (fields.size() != 4) {
    fprintf(stderr, "uapp::set_memman_trigger(trigger:'%s') not a valid trigger\n", all.c_str());
    return false;
  }
  // "t" in either case means true; other text, even "true", means false.
  bool pool = strcasecmp(fields[1].c_str(), "t") == 0;
  // Text that is no number reads as 0 and is not reported.
  auto count = static_cast<uint64_t>(strtoll(fields[2].c_str(), nullptr, 10));
  auto value = static_cast<uint64_t>(strtoll(fields[3].c_str(), nullptr, 10));
  fprintf(stderr, "uapp::set_memman_trigger calling memman::set_trigger(%s, %d, %zu, %zu)\n", fields[0].c_str(),
          pool ? 1 : 0, static_cast<size_t>(count), static_cast<size_t>(value));
  // fields is gone when this function returns, so the trigger gets a copy that stays.
  const char* tag = keep_tag(fields[0]);
  if (!tag) return false;
  memman::set_trigger(tag, pool, count, value);
  return true;
}
