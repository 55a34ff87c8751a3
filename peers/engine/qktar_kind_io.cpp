/*
 * Reads flags and the named backup out of a sub-work order, and moves stored bytes under a data
 * path that can throttle, stall or kill the run. The loop in read_stored_stream asks data_path for
 * a chunk size, hands the chunk to the sink and then calls advance, whose nonzero status ends the
 * read. next_chunk and advance work as a pair: the first cuts a chunk so that a fault's byte count
 * falls on its end, the second acts once the count is reached. The counts run on across all
 * streams read through one data_path.
 */
#include "peers/engine/qktar_kind_io.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/exitcodes.h"
#include "peers/common/standin_common.h"

namespace {

// A steady clock, so that setting the system time cannot stretch or skip the throttle's waits.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool starts_with(const std::string& s, const char* head) { return s.rfind(head, 0) == 0; }

// Takes a number, or a name with or without "SIG": "15", "SIGTERM" and "term" all give SIGTERM.
// Empty text and names outside the table give SIGKILL.
int signal_of(const std::string& text) {
  if (text.empty()) return SIGKILL;
  if (text[0] >= '0' && text[0] <= '9') return std::atoi(text.c_str());
  std::string name = starts_with(text, "SIG") ? text.substr(3) : text;
  static const std::pair<const char*, int> names[] = {
      {"KILL", SIGKILL}, {"SEGV", SIGSEGV}, {"ABRT", SIGABRT}, {"TERM", SIGTERM}, {"BUS", SIGBUS}};
  for (const auto& [n, s] : names)
    if (strcasecmp(n, name.c_str()) == 0) return s;
  return SIGKILL;
}

// Flags of the plug-in's own number are not the engine's.
bool plugin_flag(const xml_messagep& flag) {
  return flag->exists("pidnum") && std::atoi(flag->get_unescaped("pidnum").c_str()) == PLUGIN_PIDNUM;
}

}  // namespace

std::string engine_flag(const workorder& order, const std::string& name) {
  using st = workorder::section_type;
  // The order of this list is the order of precedence. Within a section a later flag overwrites an
  // earlier one, even with an empty value, and an empty result sends the search on to the next
  // section.
  for (st type : {st(st::agent_directives), st(st::free_form), st(st::catalog), st(st::directives)}) {
    xml_messagep section = order.get_section(type);
    if (!section.get()) continue;
    std::string value;
    for (const xml_messagep& flag : section->children)
      if (flag.get() && !plugin_flag(flag) && flag->get_unescaped("name") == name.c_str())
        value = flag->get_unescaped("value").to_std();
    if (!value.empty()) return value;
  }
  return {};
}

// Unlike engine_flag this has no fallback to other sections, and it keeps empty values.
std::vector<std::string> engine_flag_values(const workorder& order, const std::string& name) {
  std::vector<std::string> out;
  xml_messagep section = order.get_section(workorder::section_type::agent_directives);
  if (!section.get()) return out;
  for (const xml_messagep& flag : section->children)
    if (flag.get() && !plugin_flag(flag) && flag->get_unescaped("name") == name.c_str())
      out.push_back(flag->get_unescaped("value").to_std());
  return out;
}

std::vector<std::string> split_at(const std::string& s, char sep) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    size_t next = s.find(sep, at);
    // A separator at the end gives a last empty piece: "a/" splits into "a" and "", as substr at
    // the string's size is valid and empty.
    out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return out;
    at = next + 1;
  }
}

bool flag_is_true(const std::string& value) {
  return strcasecmp(value.c_str(), "true") == 0 || value == "1" || strcasecmp(value.c_str(), "yes") == 0;
}

std::optional<std::vector<std::string>> target_names(const workorder& order) {
  std::vector<std::string> out;
  if (!order.get_section(workorder::section_type::targetlist).get()) return out;
  std::vector<ustring> names;
  if (!order.get_list(workorder::section_type::targetlist, names, nullptr)) return std::nullopt;
  for (const ustring& n : names) out.push_back(n.to_std());
  return out;
}

std::optional<backup_record> named_backup(const local_store& store, const std::string& account, const workorder& order,
                                          int64_t now, std::string& why) {
  // The number takes precedence: when it finds nothing, the label is not tried. Trailing
  // characters as in "12x" refuse it. This branch itself tests just the state, while the label
  // branch also tests visibility and expiry.
  if (std::string n = engine_flag(order, "labelnum"); !n.empty()) {
    char* end = nullptr;
    uint64_t labelnum = std::strtoull(n.c_str(), &end, 10);
    auto b = *end == '\0' ? store.backup(account, labelnum) : std::nullopt;
    if (!b || b->state != "complete") why = "no backup with label number " + n + " in account '" + account + "'";
    return b && b->state == "complete" ? b : std::nullopt;
  }
  if (std::string label = engine_flag(order, "label"); !label.empty()) {
    auto all = store.backups(account);
    // Walks from the back and takes the first match, which is the newest as long as the store
    // lists its backups oldest first.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->visible() && !it->expired(now) && it->state == "complete" && it->label == label) return *it;
    why = "no backup with label '" + label + "' in account '" + account + "'";
    return std::nullopt;
  }
  why = "the work order names no backup (neither labelnum nor label)";
  return std::nullopt;
}

data_path::data_path(std::string fault_action, std::function<bool()> cancelled, progress_fn progress)
    : action_(std::move(fault_action)),
      cancelled_(std::move(cancelled)),
      progress_(std::move(progress)),
      started_ms_(now_ms()) {
  // Parses what follows the head: "1000000:TERM" gives 1000000, as strtoull stops at the colon,
  // and sets signal_ to SIGTERM. Without a suffix signal_ stays 9.
  auto number_after = [&](const char* head) {
    std::string rest = action_.substr(std::string(head).size());
    size_t colon = rest.find(':');
    if (colon != std::string::npos) signal_ = signal_of(rest.substr(colon + 1));
    return std::strtoull(rest.c_str(), nullptr, 10);
  };
  if (starts_with(action_, "crash-after:")) {
    at_ = number_after("crash-after:");
  } else if (starts_with(action_, "hang-mid-stream:")) {
    at_ = number_after("hang-mid-stream:");
  } else if (starts_with(action_, "disk-full:")) {
    at_ = number_after("disk-full:");
  } else if (starts_with(action_, "slow:")) {
    rate_ = number_after("slow:");
  } else {
    action_.clear();  // not a fault of the data path
  }
}

size_t data_path::next_chunk(size_t wanted) const {
  // About a tenth of a second's bytes: slow:2000000 reads 200000 at a time. The floor of 1
  // matters, since a read of zero bytes would look like the end of the file.
  if (rate_ != 0) wanted = std::min<size_t>(wanted, std::max<uint64_t>(1, rate_ / 10));
  // With crash-after:1000000 and a buffer of 1048576 the first chunk is 1000000. Once the count is
  // reached the limit is dropped, so it cannot become 0.
  if (!action_.empty() && rate_ == 0 && !hung_ && at_ > bytes_) wanted = std::min<uint64_t>(wanted, at_ - bytes_);
  return wanted;
}

bool data_path::disk_full_within(uint64_t n) const {
  // Adds the coming bytes to those already counted, so it must be asked before advance counts
  // them.
  return starts_with(action_, "disk-full:") && bytes_ + n >= at_ && n > 0;
}

int32_t data_path::advance(uint64_t n, const std::string& name) {
  bytes_ += n;
  if (progress_) progress_(bytes_, files_, name);
  if (cancelled()) return EXIT_CANCELED;
  if (rate_ != 0) {
    // Throttle: wait until the bytes moved fit the rate, watching for a cancel.
    int64_t due = started_ms_ + static_cast<int64_t>(bytes_ * 1000 / rate_);
    // The due time comes from the total since construction, so time spent elsewhere counts towards
    // the wait. At 2000000 bytes a second, 200000 bytes are due after 100 ms. Short sleeps let a
    // cancel through.
    while (now_ms() < due) {
      if (cancelled()) return EXIT_CANCELED;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(20, due - now_ms())));
    }
  } else if (!action_.empty() && bytes_ >= at_) {
    if (starts_with(action_, "crash-after:")) {
      kill(getpid(), signal_);
      // Holds the thread here until the signal takes effect, so that no further bytes move.
      pause();
    }
    if (starts_with(action_, "hang-mid-stream:") && !hung_) {
      hung_ = true;
      while (!cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return EXIT_CANCELED;
    }
  }
  return cancelled() ? EXIT_CANCELED : 0;
}

void data_path::file_done(const std::string& name) {
  ++files_;
  if (progress_) progress_(bytes_, files_, name);
}

int32_t read_stored_stream(const local_store& store, const resolved_stream& s, data_path& dp, const chunk_sink& sink,
                           std::string& why) {
  const std::string path = store.data_file(s);
  const std::string& name = s.stream.fullname;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    why = "stream " + name + " cannot be opened: " + strerror(errno);
    return EXIT_DUMPSTREAM;
  }
  std::vector<char> buf(1 << 20);
  standin::sha256 hash;
  uint64_t size = 0;
  int32_t status = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), dp.next_chunk(buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = "stream " + name + " cannot be read: " + strerror(errno);
      status = EXIT_DUMPSTREAM;
      break;
    }
    if (n == 0) break;
    hash.update(buf.data(), static_cast<size_t>(n));
    size += static_cast<uint64_t>(n);
    // The sink runs before advance, so a crash or hang fault strikes after the chunk was handed
    // over. A sink that stops the read has to set the reason itself, as why is left alone here.
    if (sink && (status = sink(buf.data(), static_cast<size_t>(n))) != 0) break;
    if ((status = dp.advance(static_cast<uint64_t>(n), name)) != 0) {
      why = "reading stream " + name + " stopped";
      break;
    }
  }
  close(fd);
  if (status != 0) return status;
  // The digest is known only after the sink has had every chunk, so what a sink wrote counts as
  // good only once this function returns 0.
  const std::string digest = hash.hex_digest();
  if (size != s.stream.size || digest != s.stream.sha256) {
    why = "stream " + name + " does not match its record: " + std::to_string(size) + " bytes, sha256 " + digest +
          " read; " + std::to_string(s.stream.size) + " bytes, sha256 " + s.stream.sha256 + " stored";
    return EXIT_DUMPSTREAM;
  }
  dp.file_done(name);
  return 0;
}
