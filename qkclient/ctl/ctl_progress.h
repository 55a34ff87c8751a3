// Progress of a work order carried out by several engine runs.
//
// sessionprogress: the numbers of one progress report, read from and written as the
// "sessionprogress" element with its "dataprocessed" and "datasent" children. Byte counts are held
// as bytes; percentages on the wire are turned into byte counts on reading and back on writing, so
// reports of several runs add up by plain addition.
//
// plugin_progress_accum: the latest report of every sub-work order of the plug-in's work order, and
// their sum as one report for the agent. A sub-work order that finished keeps contributing its last
// report to every later sum.
//
// Thread safety: sessionprogress is a plain value. The accumulator belongs to the supervisor's
// thread; its table of sub-work orders takes its own lock, so a stray call from another thread
// cannot corrupt it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ctl/ctl_message.h"
#include "text/datetime.h"
#include "text/ustring.h"
#include "xml/ids.h"
#include "xml/xml_message.h"

class sessionprogress {
 public:
  // The attribute names of the progress element, by number.
  enum pattr : int32_t {
    none = 0,
    time = 1,
    files = 2,
    bytes = 3,
    elapsed = 4,
    modfiles = 5,
    modfilebytes = 6,
    terminated = 7,
    snapupid = 8,
    vmsize = 9,
    cputime = 10,
    filename = 11,
    kbytes = 12,
    percentreduced = 13,
    percentinfcache = 14,
    percentinhcache = 15,
    percentispresent = 16,
    percentnew = 17,
    percentctrl = 18,
    percentatomic = 19,
    percentcomposite = 20,
    percentdir = 21,
    timestamp = 22,
    server_name = 23,
    estimatedbytes = 24,
    snapctime = 25,
    srcsnapupid = 26,
    path = 27,
    hostname = 28,
    end_of_enum = 29,
  };
  // The name of a number; "unassigned" (and a trace) outside 0 to 29.
  static ustring pattr_image(int32_t n);
  // The number of a name; 0 for a name outside the table.
  static int32_t pattr_of_name(const ustring& name);

  // All counts 0, not valid.
  sessionprogress() = default;
  // Reads a progress element. Only an element that holds "sessionprogress", "dataprocessed" and
  // "datasent" (itself or among its descendants) gives a valid value and writes time, bytes and
  // filename; anything else leaves the value reset and the outputs untouched.
  sessionprogress(const xml_messagep& element, int32_t& time_out, double& bytes_out, ustring& filename_out);

  // The attribute as a double ("%lf" reading, 0 when unreadable); a missing attribute gives 0 and
  // the user-log line "sessionprogress::getd() Attribute %s not defined".
  static double getd(const xml_message& element, const char* attribute);
  // The attribute read as a percentage of scale: value x scale / 100, under the same rules.
  static double getd(const xml_message& element, const char* attribute, double scale);

  // The progress element: time, the given bytes and file name beside this value's numbers.
  xml_messagep to_xml(int32_t time, double bytes, const ustring& filename) const;

  // this + factor x other for every byte count, elapsed, files and modified files; terminated,
  // snap-up id, memory size and cpu time 0; valid.
  sessionprogress combine(const sessionprogress& other, double factor) const;
  sessionprogress operator+(const sessionprogress& other) const { return combine(other, 1.0); }
  sessionprogress operator-(const sessionprogress& other) const { return combine(other, -1.0); }
  sessionprogress& operator+=(const sessionprogress& other) { return *this = combine(other, 1.0); }

  void reset() { *this = sessionprogress(); }

  double processed_bytes() const { return processed_; }
  double sent_bytes() const { return sent_; }
  bool valid() const { return valid_; }

 private:
  void read(const xml_message& progress, const xml_message& processed, const xml_message& sent, int32_t& time_out,
            double& bytes_out, ustring& filename_out);

  double elapsed_ = 0;
  double sent_ = 0;
  double processed_ = 0;
  double files_ = 0;
  double modfiles_ = 0;
  double new_ = 0;
  double control_ = 0;
  double reduced_ = 0;
  double cache_a_ = 0;  // arrives and leaves as percentinfcache
  double cache_b_ = 0;  // arrives and leaves as percentinhcache
  double present_ = 0;
  double atomic_ = 0;
  double composite_ = 0;
  double directory_ = 0;
  int32_t terminated_ = 0;
  int32_t snapupid_ = 0;
  int32_t vmsize_ = 0;
  double cputime_ = 0;
  bool valid_ = false;
};

class plugin_progress_accum {
 public:
  plugin_progress_accum();
  plugin_progress_accum(const plugin_progress_accum&) = delete;
  plugin_progress_accum& operator=(const plugin_progress_accum&) = delete;

  // Takes the sub-work order's progress out of a workorder_status message and stores it; any
  // other message, or one without an embedded sessionprogress message, is ignored.
  void store_workorder_status(const ctl_messagep& message);
  // Stores one progress element under a sub-work-order id (replacing its earlier report); an
  // empty id or the id "0" is refused with a user-log line.
  void store_progressinfo(const widtype& wid, const xml_messagep& element);

  // The summed progress element, or an empty handle before anything was stored (processed is then
  // left as it is); processed receives the summed processed bytes.
  xml_messagep progress_xml(double& processed);
  // A sessionprogress message carrying the summed element; an empty handle before anything was
  // stored, and an unfilled message before the first workorder_status arrived.
  ctl_messagep progress_ctl();
  // A workorder_status reply for the plug-in's own work order (its client, plug-in and work-order
  // ids taken from workorder_message) that carries the summed progress.
  ctl_messagep workorder_status_progress(const ctl_messagep& workorder_message);

  double get_bytes() const;
  datetime get_start() const { return start_; }
  // The number of sub-work orders reported so far.
  size_t subwid_count() const;

  struct subwid_info {
    int32_t flag = 1;
    sessionprogress value;
  };

 private:
  struct entry {
    widtype wid;
    subwid_info info;
  };

  const datetime start_;
  mutable std::mutex lock_;
  // Reports in the order their sub-work orders first reported; the index finds an id by its
  // case-folded text form.
  std::vector<entry> entries_;
  std::unordered_map<std::string, size_t> index_;
  ctl_messagep last_progress_;
  int32_t time_ = 0;
  double bytes_ = 0;
  ustring filename_;
};
