/*
 * Merges the progress reports of several sub-work-orders into one. A report is parsed into byte
 * counts, with its percentages turned into bytes so that reports can be added, and the sum is
 * written back as percentages. The accumulator keeps the latest report per work-order id and
 * builds the combined element, a progress message or a full status message from these. Its stored
 * reports and latest values are guarded by one non-recursive mutex, so its methods do not call
 * each other while holding it. Until a report with an id has been stored, there is no combined
 * progress to give.
 */
#include "ctl/ctl_progress.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/output.h"
#include "diag/debug.h"
#include "diag/output.h"
#include "text/format.h"

namespace {

// Indexed directly by the pattr enumerators, so the order here must follow the enum. The names
// double as the XML attribute names that are read and written below.
const char* const pattr_names[] = {
    "none",          "time",           "files",           "bytes",           "elapsed",          "modfiles",
    "modfilebytes",  "terminated",     "snapupid",        "vmsize",          "cputime",          "filename",
    "kbytes",        "percentreduced", "percentinfcache", "percentinhcache", "percentispresent", "percentnew",
    "percentctrl",   "percentatomic",  "percentcomposite", "percentdir",     "timestamp",        "server_name",
    "estimatedbytes", "snapctime",     "srcsnapupid",     "path",            "hostname",         "end_of_enum",
};
// Catches an enumerator added without its name, or the reverse. It compares counts only; two names
// in the wrong order would still compile.
static_assert(sizeof pattr_names / sizeof pattr_names[0] == sessionprogress::end_of_enum + 1);

// Does no range check and is meant for enumerators; pattr_image is the variant for arbitrary
// numbers.
const char* name_of(sessionprogress::pattr a) { return pattr_names[a]; }

// "%d": 0 when the attribute is missing or does not start with a number; saturated to 32 bits.
int32_t get_int(const xml_message& element, const char* attribute) {
  ustring text;
  if (!element.lookup(attribute, text)) return 0;
  char* end = nullptr;
  // Text after the digits is ignored, so "12 files" gives 12. strtoll stops at the limits of long
  // long for longer numbers, and the comparisons below then bring the value into 32 bits.
  long long v = strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// A number with a fixed count of decimals, as "%.<n>f" writes it.
ustring fixed(double value, int decimals) {
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%.*f", decimals, value);
  // snprintf returns the length it needed, so 64 or more means the text was cut off. A cut number
  // would look valid but be wrong, hence the "0".
  if (n < 0 || n >= static_cast<int>(sizeof buf)) return ustring("0");  // beyond any byte count
  return ustring(buf);
}

// Rounds instead of cutting off: 2.7 becomes "3".
ustring whole(double value) { return fixed(value, 0); }

// part as a percentage of total; 0 for a total of 0, so an empty sum reads 0 %.
double percent(double part, double total) { return total != 0 ? part * 100.0 / total : 0.0; }

// Printable text: valid UTF-8 without control characters (C0, DEL, C1).
bool printable(const ustring& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.c_str());
  // The end comes from the byte length and not from a terminator, so a NUL inside the text is seen
  // and refused as a control character.
  const auto* end = p + text.bytelength();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++p;
      continue;
    }
    int extra = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
    if (extra < 0 || end - p <= extra) return false;
    // Keeps the payload bits of the lead byte; each following byte adds six more. For C3 A9 this
    // is 3, then 3 * 64 + 0x29 = 0xE9.
    uint32_t cp = c & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The smallest code point that needs each sequence length. E0 80 AF decodes to 0x2F, which is
    // below 0x800 and so is an overlong form and refused.
    static const uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // C1 controls arrive as two bytes, so the single-byte test above cannot see them; C2 85
    // decodes to 0x85 and is refused here.
    if (cp >= 0x80 && cp <= 0x9F) return false;
    p += extra + 1;
  }
  return true;
}

// The last "sessionprogress", "dataprocessed" and "datasent" elements of a depth-first walk of
// the element and its descendants (the element first, then each child's subtree in order).
struct progress_parts {
  // These pointers do not own anything and are valid only while the searched tree lives. Null
  // means that no such element was found.
  const xml_message* progress = nullptr;
  const xml_message* processed = nullptr;
  const xml_message* sent = nullptr;
};

// Uses its own stack instead of recursion, so deeply nested input does not use up the call stack.
// A later match overwrites an earlier one, which makes the last one win.
progress_parts find_parts(const xml_message& root) {
  progress_parts parts;
  std::vector<const xml_message*> stack{&root};
  while (!stack.empty()) {
    const xml_message* e = stack.back();
    stack.pop_back();
    if (e->tag == "sessionprogress")
      parts.progress = e;
    else if (e->tag == "dataprocessed")
      parts.processed = e;
    else if (e->tag == "datasent")
      parts.sent = e;
    // Pushed in reverse so that the first child is popped first, which gives document order. Null
    // children are left out.
    for (auto it = e->children.rbegin(); it != e->children.rend(); ++it)
      if (*it) stack.push_back(it->get());
  }
  return parts;
}

// The key of a sub-work-order id in the accumulator's index: its text form, case folded.
std::string folded_key(const widtype& wid) {
  // Folds ASCII letters only, independent of the locale, so ids that differ just in the case of
  // such letters share one entry.
  std::string key = wid.image(true).c_str();
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

}  // namespace

// ---- sessionprogress ----

ustring sessionprogress::pattr_image(int32_t n) {
  // end_of_enum itself is accepted because the table has a name for it.
  if (n < 0 || n > end_of_enum) {
    debug::printf("sessionprogress::pattr_image() value %d out of range", n);
    return ustring("unassigned");
  }
  return ustring(pattr_names[n]);
}

// The reverse of pattr_image, with a table built once on first use. The match is case-sensitive,
// and an unknown name gives 0, the same value as "none".
int32_t sessionprogress::pattr_of_name(const ustring& name) {
  static const std::unordered_map<std::string, int32_t> table = [] {
    std::unordered_map<std::string, int32_t> t;
    for (int32_t i = 0; i <= end_of_enum; ++i) t.emplace(pattr_names[i], i);
    return t;
  }();
  auto it = table.find(name.c_str());
  return it == table.end() ? 0 : it->second;
}

// Only a missing attribute is logged; text that does not start with a number gives 0 without a
// message.
double sessionprogress::getd(const xml_message& element, const char* attribute) {
  ustring text;
  if (!element.lookup(attribute, text)) {
    output::msg(output::INFO6, "sessionprogress::getd() Attribute %s not defined", attribute);
    return 0;
  }
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  return end == text.c_str() ? 0 : v;
}

// Turns a percentage into an amount: 25 with a scale of 2048 gives 512.
double sessionprogress::getd(const xml_message& element, const char* attribute, double scale) {
  return getd(element, attribute) * scale / 100.0;
}

// All three parts must be found somewhere in the element. Otherwise the outputs keep the caller's
// values and valid_ is not set, which is how the accumulator recognises an unusable report.
sessionprogress::sessionprogress(const xml_messagep& element, int32_t& time_out, double& bytes_out,
                                 ustring& filename_out) {
  if (!element) return;
  progress_parts parts = find_parts(*element);
  if (parts.progress && parts.processed && parts.sent)
    read(*parts.progress, *parts.processed, *parts.sent, time_out, bytes_out, filename_out);
}

// Time, bytes and file name are handed out and not stored, because they take no part in the sum;
// the accumulator keeps the latest of each instead.
void sessionprogress::read(const xml_message& progress, const xml_message& processed, const xml_message& sent,
                           int32_t& time_out, double& bytes_out, ustring& filename_out) {
  time_out = get_int(progress, name_of(time));
  files_ = getd(progress, name_of(files));
  bytes_out = getd(progress, name_of(bytes));
  elapsed_ = getd(progress, name_of(elapsed));
  modfiles_ = getd(progress, name_of(modfiles));
  terminated_ = get_int(progress, name_of(terminated));
  snapupid_ = get_int(progress, name_of(snapupid));
  vmsize_ = get_int(progress, name_of(vmsize));
  cputime_ = get_int(progress, name_of(cputime));
  filename_out = progress.get_unescaped(name_of(filename));
  valid_ = true;

  // Must be set before the lines below, which scale their percentages by it. 10 kbytes give 10240
  // bytes, and a percentnew of 50 then gives 5120.
  processed_ = getd(processed, name_of(kbytes)) * 1024.0;
  reduced_ = getd(processed, name_of(percentreduced), processed_);
  cache_b_ = getd(processed, name_of(percentinhcache), processed_);
  cache_a_ = getd(processed, name_of(percentinfcache), processed_);
  present_ = getd(processed, name_of(percentispresent), processed_);
  new_ = getd(processed, name_of(percentnew), processed_);

  // The shares of the sent data refer to sent_, not to processed_, so this total also has to come
  // first.
  sent_ = getd(sent, name_of(kbytes)) * 1024.0;
  control_ = getd(sent, name_of(percentctrl), sent_);
  atomic_ = getd(sent, name_of(percentatomic), sent_);
  composite_ = getd(sent, name_of(percentcomposite), sent_);
  directory_ = getd(sent, name_of(percentdir), sent_);
}

// The inverse of read: totals go out in kilobytes and parts as percentages of their own total.
// Time, bytes and file name come from the caller, as the object does not hold them.
xml_messagep sessionprogress::to_xml(int32_t time_value, double bytes_value, const ustring& filename_value) const {
  xml_messagep e(new xml_message(ustring("sessionprogress")));
  e->set(name_of(time), int_to_ustring(time_value));
  e->set(name_of(files), whole(files_));
  e->set(name_of(bytes), whole(bytes_value));
  e->set(name_of(elapsed), whole(elapsed_));
  e->set(name_of(modfiles), whole(modfiles_));
  // Derived from four of the parts each time it is written; read does not take it from the
  // incoming element.
  e->set(name_of(modfilebytes), whole(reduced_ + cache_a_ + present_ + atomic_));
  // A zero is left out here, which loses nothing because get_int gives 0 for a missing attribute.
  if (terminated_ != 0) e->set(name_of(terminated), int_to_ustring(terminated_));
  if (snapupid_ > 0) e->set(name_of(snapupid), int_to_ustring(snapupid_));
  e->set(name_of(vmsize), int_to_ustring(vmsize_));
  e->set(name_of(cputime), whole(cputime_));
  // An empty name is omitted. A name with control characters or broken UTF-8 is replaced as a
  // whole, so that it cannot spoil the XML text.
  if (!filename_value.isempty())
    e->set(name_of(filename), printable(filename_value) ? filename_value : ustring("<UNPRINTABLE>"));

  xml_messagep processed(new xml_message(ustring("dataprocessed")));
  // Only the written total is rounded; the percentages below use the exact byte count. 1536 bytes
  // go out as "2" kbytes.
  processed->set(name_of(kbytes), whole(processed_ / 1024.0));
  processed->set(name_of(percentreduced), fixed(percent(reduced_, processed_), 4));
  processed->set(name_of(percentinfcache), fixed(percent(cache_a_, processed_), 4));
  processed->set(name_of(percentinhcache), fixed(percent(cache_b_, processed_), 4));
  processed->set(name_of(percentispresent), fixed(percent(present_, processed_), 4));
  processed->set(name_of(percentnew), fixed(percent(new_, processed_), 4));
  e->add_child(processed);

  xml_messagep sent(new xml_message(ustring("datasent")));
  sent->set(name_of(kbytes), whole(sent_ / 1024.0));
  sent->set(name_of(percentctrl), fixed(percent(control_, sent_), 2));
  sent->set(name_of(percentatomic), fixed(percent(atomic_, sent_), 2));
  sent->set(name_of(percentcomposite), fixed(percent(composite_, sent_), 2));
  sent->set(name_of(percentdir), fixed(percent(directory_, sent_), 2));
  e->add_child(sent);
  return e;
}

// Adds o scaled by factor, so 1 adds and -1 subtracts. Adding bytes weights the reports properly:
// 50 of 100 bytes plus 0 of 300 gives 50 of 400, or 12.5 %, and not the mean of 50 % and 0 %.
// Terminated, snapupid, vmsize and cputime are not carried over.
sessionprogress sessionprogress::combine(const sessionprogress& o, double factor) const {
  sessionprogress r;
  r.elapsed_ = elapsed_ + factor * o.elapsed_;
  r.sent_ = sent_ + factor * o.sent_;
  r.processed_ = processed_ + factor * o.processed_;
  r.files_ = files_ + factor * o.files_;
  r.modfiles_ = modfiles_ + factor * o.modfiles_;
  r.new_ = new_ + factor * o.new_;
  r.control_ = control_ + factor * o.control_;
  r.reduced_ = reduced_ + factor * o.reduced_;
  r.cache_a_ = cache_a_ + factor * o.cache_a_;
  r.cache_b_ = cache_b_ + factor * o.cache_b_;
  r.present_ = present_ + factor * o.present_;
  r.atomic_ = atomic_ + factor * o.atomic_;
  r.composite_ = composite_ + factor * o.composite_;
  r.directory_ = directory_ + factor * o.directory_;
  r.valid_ = true;
  return r;
}

// ---- plugin_progress_accum ----

plugin_progress_accum::plugin_progress_accum() : start_(datetime::now()) {}

// Takes only status messages that contain an embedded progress message and ignores the rest. The
// embedded message is kept for progress_ctl, and its element goes on to the per-id store.
void plugin_progress_accum::store_workorder_status(const ctl_messagep& message) {
  if (!message || message->get_type() != ctl_message::type::workorder_status) return;
  id_record cid;
  pidtype pid;
  widtype wid;
  datetime start, finish;
  timespan duration = 0;
  ctl_messagep embedded;
  bool finished = false;
  int32_t exitcode = 0;
  ustring errormessage, work;
  if (!message->get_res_workorder_status(cid, pid, wid, start, duration, embedded, finished, finish, exitcode,
                                         errormessage, work) ||
      !embedded)
    return;
  {
    // The lock is held for this assignment only. store_progressinfo locks the same mutex itself,
    // so calling it from inside this block would deadlock.
    std::lock_guard<std::mutex> guard(lock_);
    last_progress_ = embedded;
  }
  xml_messagep element;
  if (embedded->get_sessionprogress(element)) store_progressinfo(wid, element);
}

void plugin_progress_accum::store_progressinfo(const widtype& wid, const xml_messagep& element) {
  if (!element || element->tag != "sessionprogress") return;
  int32_t time_value = 0;
  double bytes_value = 0;
  ustring filename_value;
  // Parsing works on local values and is done before the lock is taken, which keeps the locked
  // part short.
  sessionprogress value(element, time_value, bytes_value, filename_value);
  std::lock_guard<std::mutex> guard(lock_);
  // These three describe the most recent usable report from any sub-work-order; they are not sums.
  // An unusable report leaves them alone.
  if (value.valid()) {
    time_ = time_value;
    bytes_ = bytes_value;
    filename_ = filename_value;
  }
  // Without an id the report cannot be assigned to an entry, so it does not count in the sum,
  // although the latest values above have already been updated.
  if (wid.is_empty() || wid.image(true).isempty()) {
    output::msg(output::INFO6, "plugin_progress_accum::store_progressinfo() No wid in message!");
    return;
  }
  std::string key = folded_key(wid);
  auto it = index_.find(key);
  if (it == index_.end()) {
    // The size before the push is the position the new entry will get, so the index has to be
    // written first. The index stays right as long as entries are not removed or reordered.
    index_.emplace(std::move(key), entries_.size());
    entries_.push_back(entry{wid, subwid_info{1, value}});
  } else {
    // A newer report replaces the older one of the same id. Adding it instead would count the same
    // work twice.
    entries_[it->second].info = subwid_info{1, value};
  }
}

// Returns null and leaves processed untouched while nothing is stored. It takes the lock itself,
// so the caller must not hold it.
xml_messagep plugin_progress_accum::progress_xml(double& processed) {
  std::lock_guard<std::mutex> guard(lock_);
  if (entries_.empty()) return xml_messagep();
  output::msg(output::INFO6, "plugin_progress_accum::progress_xml() have %d subwids",
              static_cast<int>(entries_.size()));
  // The per-run lines are composed only when the user log would show them.
  const bool traced = !output::exists() || output::level_at_least(output::INFO6, 1);
  sessionprogress sum;
  for (const entry& e : entries_) {
    if (traced)
      output::msg(output::INFO6, "plugin_progress_accum::progress_xml() summing info from subwid '%s'",
                  e.wid.image(true).c_str());
    sum += e.info.value;
  }
  processed = sum.processed_bytes();
  // The counters are summed over the entries, while time, bytes and file name are those of the
  // latest report.
  return sum.to_xml(time_, bytes_, filename_);
}

// Has three outcomes: null when there is no report to sum, a bare message when the latest progress
// message is missing or cannot be read, and otherwise the full message with the summed element.
ctl_messagep plugin_progress_accum::progress_ctl() {
  double processed = 0;
  xml_messagep summed = progress_xml(processed);
  if (!summed) return ctl_messagep();
  ctl_messagep out(new ctl_message(ctl_message::type::sessionprogress));
  ctl_messagep last;
  {
    // The lock was released after the summing, so this may already be a newer message than the
    // last one in the sum.
    std::lock_guard<std::mutex> guard(lock_);
    last = last_progress_;
  }
  if (!last) {
    output::msg(output::INFO6, "plugin_progress_accum::progress_ctl() Haven't received any progress messages yet!");
    return out;
  }
  // The byte figure sent below is the larger of the reported and the summed one: 500 reported and
  // 800 processed gives 800.
  double bytes_value = 0, estimated = 0;
  ustring filename_value, server_name;
  datetime when = datetime::now();
  bool paused = false;
  xml_messagep body;
  // Asked before reading, because the value in when does not show whether it came from the
  // message. Without a timestamp the current time is used.
  bool has_time = last->has_attr(ctl_message::attr::timestamp);
  if (!last->get_sessionprogress(bytes_value, filename_value, estimated, server_name, when, paused, body)) return out;
  if (!has_time) when = datetime::now();
  // Paused tells whether this process holds its work back; nothing here does, whatever the engines report.
  out->set_sessionprogress(summed, bytes_value > processed ? bytes_value : processed, filename_value, estimated,
                           server_name, when, false);
  return out;
}

ctl_messagep plugin_progress_accum::workorder_status_progress(const ctl_messagep& workorder_message) {
  id_record cid;
  pidtype pid;
  widtype wid;
  // Without a work order the ids stay default-constructed and a status message is still built.
  if (workorder_message) {
    cid = workorder_message->get_cid();
    wid = workorder_message->get_wid();
    pid = workorder_message->get_pid();
  }
  ctl_messagep progress = progress_ctl();
  ctl_messagep out(new ctl_message(ctl_message::type::workorder_status));
  out->set_req_workorder_status(pid, wid);
  uint64_t now = datetime::now().ticks();
  uint64_t began = start_.ticks();
  // Ticks are unsigned, so a plain difference would wrap to a huge duration if the clock had been
  // set back; the smaller value is always subtracted from the larger.
  timespan duration = now >= began ? now - began : began - now;
  // Describes an order that is still running: not finished, exit code 0, and the Unix epoch in
  // place of a finish time. If this fails, it is only logged and the message is returned all the
  // same.
  if (!out->set_res_workorder_status(cid, pid, wid, start_, duration, progress, ustring(), false,
                                     datetime::from_ticks(datetime::UNIX_EPOCH_TICKS), 0, ustring()))
    output::msg(output::INFO6,
                "plugin_progress_accum::workorder_status_progress() Unable to set_res_workorder_status()?!");
  return out;
}

// Gives the byte count of the latest usable report, not a sum over the sub-work-orders.
double plugin_progress_accum::get_bytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_;
}

// Counts distinct ids; a repeated report replaces its entry and does not raise the number.
size_t plugin_progress_accum::subwid_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}
