/*
 * Walks a local store on disk and reports, as lines of text, what is damaged and which visible
 * backups that damage reaches. check_store first reads the XML records of accounts and backups
 * into state structs, queuing one stream_check per listed stream. Only when that list is complete
 * does check_streams verify the data files on a pool of threads, whose verdicts then join their
 * backups' problems. Views are resolved last, purely through the records already in memory, which
 * yields the backups each one depends on. A problem in one record is noted and the walk goes on,
 * so a single run reports damage from many places.
 */
#include "peers/engine/store/store_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "path/entify.h"
#include "peers/common/segment_digests.h"
#include "peers/common/standin_common.h"
#include "xml/xml_message.h"

namespace {

using backup_key = std::pair<std::string, uint64_t>;  // (account folder, label number)

// Sorted because readdir gives no order, and the report has to come out the same from run to run.
// A folder that cannot be opened gives an empty list, just as an empty one does.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// lstat does not follow links, so a symbolic link to a folder does not count as a folder.
bool is_folder(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Fewer than 20 digits keeps a later strtoull from overflowing: the largest value let through,
// nineteen nines, is below 2^64. An empty string, a sign or a space makes it false.
bool decimal(const std::string& s) {
  return !s.empty() && s.size() < 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A label number as the store writes it: positive, without leading zeros.
bool label_number(const std::string& s) { return decimal(s) && s[0] != '0'; }

std::string attribute(const xml_message& m, const char* name) { return m.get_unescaped(name).to_std(); }

// A record's document; nullptr, with what is wrong ("is missing", ...), when it cannot be had.
xml_messagep document_of(const std::string& path, std::string& why, std::string* text_out = nullptr) {
  // The reason for a failure is taken from errno, so nothing may come between this read and the
  // test below that could change it.
  std::optional<std::string> text = standin::read_file(path);
  if (!text) {
    why = errno == ENOENT ? "is missing" : std::string("cannot be read: ") + strerror(errno);
    return xml_messagep();
  }
  xml_messagep m(new xml_message(ustring(*text), false, false));
  if (!m->is_valid() || m->tag.isempty()) {
    why = "is not an XML document";
    return xml_messagep();
  }
  // The text is handed over only for a valid document; on failure the caller's string stays as it
  // was.
  if (text_out) *text_out = std::move(*text);
  return m;
}

// A record's document when it is one with the tag expected; nullptr, with what is wrong, otherwise.
xml_messagep record_of(const std::string& path, const std::string& tag, std::string& why,
                       std::string* text_out = nullptr) {
  // On success why is left untouched, so callers must test the pointer returned and not the
  // string.
  xml_messagep m = document_of(path, why, text_out);
  if (m && m->tag != tag) {
    // Picks the article by the tag's first letter: "is not an account record", but "is not a
    // backup record".
    why = std::string("is not a") + (tag.find_first_of("aeiou") == 0 ? "n " : " ") + tag + " record";
    return xml_messagep();
  }
  return m;
}

// Each attribute named that is not a decimal number, as "name 'value'".
std::vector<std::string> not_numbers(const xml_message& m, std::initializer_list<const char*> names) {
  // An empty value counts as no number too and shows up as name ''.
  std::vector<std::string> out;
  for (const char* name : names) {
    const std::string v = attribute(m, name);
    if (!decimal(v)) out.push_back(std::string(name) + " '" + v + "'");
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ", ") + items[i];
  return out;
}

// ---- Stream data.

// A stored stream's data file and the record it is checked against; problem is the answer.
struct stream_check {
  std::string name;  // the stream's full name
  std::string data;  // the data file
  // Size and sha256 come from the stream's line in backup.xml; the stream's own meta must agree
  // with them before its segments are used.
  uint64_t size = 0;
  std::string sha256;
  standin::segment_record segments;  // none: checked whole
  std::string problem;
  // The sha256 above in binary form, set by check_streams, and only for a stream with segments.
  standin::chain_value digest{};
  // Bytes and not vector<bool>: several threads mark different segments of one stream without a
  // lock, which is sound only while each element is its own memory location.
  std::vector<uint8_t> damaged;  // per segment: 1 when it does not match its digest
};

std::string segment_at(const standin::segment_record& r, uint64_t i) {
  return std::to_string(i) + " at offset " + std::to_string(r.offset(i));
}

// The segments that do not match their digests, named.
std::string damaged_segments(const stream_check& c) {
  // Names at most four segments so that a badly damaged stream still gives one readable line: with
  // six bad ones, four are listed, followed by "and 2 more".
  std::vector<uint64_t> bad;
  for (uint64_t i = 0; i < c.damaged.size(); ++i)
    if (c.damaged[i]) bad.push_back(i);
  if (bad.empty()) return std::string();
  if (bad.size() == 1) return "segment " + segment_at(c.segments, bad[0]) + " does not match its digest";
  constexpr size_t named = 4;
  std::vector<std::string> items;
  for (size_t k = 0; k < std::min(bad.size(), named); ++k) items.push_back(segment_at(c.segments, bad[k]));
  std::string text = "segments " + joined(items);
  if (bad.size() > named) text += " and " + std::to_string(bad.size() - named) + " more";
  return text + " do not match their digests";
}

// What the file's size alone tells, as the engine's restore finds it: the file must hold the
// stream's bytes, no more, no fewer. Empty when the file is to be read.
std::string size_problem(const stream_check& c) {
  struct stat st {};
  // As with folders, a link is not followed: a data file replaced by a link is reported as not
  // being a regular file.
  if (lstat(c.data.c_str(), &st) != 0)
    return errno == ENOENT ? "its data file is missing" : std::string("its data file cannot be read: ") + strerror(errno);
  if (!S_ISREG(st.st_mode)) return "its data file is not a regular file";
  const uint64_t held = static_cast<uint64_t>(st.st_size);
  // A stream without segments passes here whatever its size; check_piece compares its size once it
  // has read the whole file.
  if (!c.segments.present() || held == c.size) return std::string();
  const standin::segment_record& r = c.segments;
  // The division finds the segment in which the file ends. With segments of 100 bytes and a stream
  // of 250, a file of 120 bytes is cut short in segment 1, and one of exactly 200 in segment 2, of
  // which it holds nothing.
  if (held < c.size)
    return "segment " + segment_at(r, held / r.segment_size) + " is cut short: the file holds " + std::to_string(held) +
           " of the stream's " + std::to_string(c.size) + " bytes";
  // The surplus bytes are put down to the last segment, whose index is the count less one.
  return "segment " + segment_at(r, r.count(c.size) - 1) + " runs on past the stream's end: the file holds " +
         std::to_string(held) + " bytes, the stream " + std::to_string(c.size);
}

// Reads n bytes at offset; false (errno set, 0 at the end of the file) when fewer are there.
bool read_at(int fd, char* buf, size_t n, uint64_t offset) {
  // pread may return fewer bytes than asked for, so the loop goes on from where it stopped until n
  // are there. A signal that interrupts the call only repeats it.
  for (size_t got = 0; got < n;) {
    const ssize_t k = pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      // The end of the file is no error and leaves errno as it was; clearing it lets the caller
      // tell "the file ends" from a failed read.
      if (k == 0) errno = 0;
      return false;
    }
    got += static_cast<size_t>(k);
  }
  return true;
}

// One piece of the check: a segment of a stream with segments, or a whole stream stored before
// them.
struct piece {
  // The index of the stream in the list of checks.
  size_t check;
  uint64_t segment;
  // The largest 64-bit value, which stands in the segment field for "the whole file" and is not
  // used as a segment's index.
  static constexpr uint64_t whole = ~uint64_t{0};
};

// The piece's verdict into its check. buf holds a segment of any stream.
void check_piece(stream_check& c, const piece& p, std::vector<char>& buf, std::mutex& told) {
  // Each piece opens the file for itself, so threads working on the same stream share no
  // descriptor. O_NOFOLLOW keeps to the rule of size_problem should the file have become a link
  // since.
  const int fd = open(c.data.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  std::string problem;
  if (fd < 0) {
    problem = std::string("its data file cannot be opened: ") + strerror(errno);
  } else if (p.segment != piece::whole) {
    // The last segment may be shorter than the rest, so the length is asked for per segment. It
    // fits buf, which check_streams makes at least as large as the largest segment size.
    const size_t n = static_cast<size_t>(c.segments.length(p.segment, c.size));
    if (!read_at(fd, buf.data(), n, c.segments.offset(p.segment)))
      problem = "segment " + segment_at(c.segments, p.segment) +
                " cannot be read: " + (errno != 0 ? strerror(errno) : "the file ends before it");
    else if (!standin::segment_sound(c.segments, c.size, c.digest, p.segment, buf.data()))
      c.damaged[p.segment] = 1;
  } else {
    // A stream without segments has one digest for all its bytes, so it is hashed from start to
    // end in pieces of the buffer's size, and judged only when read returns 0.
    standin::sha256 hash;
    uint64_t size = 0;
    for (;;) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = std::string("its data file cannot be read: ") + strerror(errno);
        break;
      }
      if (n == 0) {
        // The size is compared first because a wrong size also changes the digest, and the size
        // tells the reader more.
        if (size != c.size)
          problem = "the file holds " + std::to_string(size) + " bytes, its record " + std::to_string(c.size);
        else if (hash.hex_digest() != c.sha256)
          problem = "its bytes do not match its sha256";
        break;
      }
      hash.update(buf.data(), static_cast<size_t>(n));
      size += static_cast<uint64_t>(n);
    }
  }
  if (fd >= 0) close(fd);
  if (!problem.empty()) {
    // Segments of one stream may fail on several threads at once, so the shared text is written
    // under the lock and the first problem told is kept. A digest mismatch does not come here: it
    // is marked in damaged, so that all such segments can be named together.
    std::lock_guard<std::mutex> hold(told);
    if (c.problem.empty()) c.problem = problem;
  }
}

// Checks the streams' data on `threads` threads. The streams stored before segments, each hashed
// whole on one thread, go first, the largest first; then every segment of every other stream, in
// the order of the files, each checked alone from the chaining value the record gives before it
// (segment_sound, the engine's check of a segment before it sends it). Neighbouring threads read
// neighbouring segments, so a file is read from the disk nearly in order.
void check_streams(std::vector<stream_check>& checks, unsigned threads) {
  std::vector<piece> wholes, segments;
  // The buffer is at least 1 MiB, so that whole streams are read in large pieces even when no
  // segment is that big; a larger segment size raises it.
  uint64_t largest = uint64_t{1} << 20;
  for (size_t k = 0; k < checks.size(); ++k) {
    stream_check& c = checks[k];
    // A file whose size already shows the damage is not read at all, and its size problem stands
    // as the answer.
    if (c.problem = size_problem(c); !c.problem.empty()) continue;
    if (!c.segments.present()) {
      wholes.push_back({k, piece::whole});
      continue;
    }
    // Dereferenced without a test because read_backup queues a stream only after its sha256 has
    // parsed as a chain value.
    c.digest = *standin::chain_value_of(c.sha256);
    // Given its full length before the threads start; growing it later would move elements that
    // other threads write to.
    c.damaged.assign(c.segments.count(c.size), 0);
    largest = std::max(largest, c.segments.segment_size);
    for (uint64_t i = 0; i < c.damaged.size(); ++i) segments.push_back({k, i});
  }
  // Taking the largest first keeps a long hash, which cannot be split, from starting last and
  // leaving the other threads idle while one finishes.
  std::stable_sort(wholes.begin(), wholes.end(),
                   [&](const piece& a, const piece& b) { return checks[a.check].size > checks[b.check].size; });
  wholes.insert(wholes.end(), segments.begin(), segments.end());
  const std::vector<piece>& pieces = wholes;
  // The one hand-out point for work: fetch_add gives each index to exactly one thread, and a
  // thread stops once its index is past the end.
  std::atomic<size_t> next{0};
  std::mutex told;
  const auto work = [&] {
    std::vector<char> buf(static_cast<size_t>(largest));
    for (size_t k; (k = next.fetch_add(1)) < pieces.size();) check_piece(checks[pieces[k].check], pieces[k], buf, told);
  };
  // Zero threads count as one, and there are never more workers than pieces: 8 threads with 3
  // pieces make 3 workers, and no pieces make none.
  const size_t workers = std::min<size_t>(std::max(1u, threads), pieces.size());
  std::vector<std::thread> pool;
  // Counts from 1 because the calling thread is itself a worker: 3 workers mean 2 new threads.
  for (size_t t = 1; t < workers; ++t) pool.emplace_back(work);
  if (workers > 0) work();
  for (std::thread& t : pool) t.join();
  // Runs after the joins, so the marks are complete and need no lock. A read or size problem takes
  // precedence over segments that do not match.
  for (stream_check& c : checks)
    if (c.problem.empty()) c.problem = damaged_segments(c);
}

// ---- Records.

struct account_state {
  std::string element;  // its folder
  std::string name;     // account.xml's, else the folder's name unescaped
  std::vector<std::string> problems;
};

struct backup_state {
  size_t account = 0;  // index in the accounts
  uint64_t labelnum = 0;
  // Also none when a numeric attribute of backup.xml is no number.
  std::optional<backup_record> record;  // none when backup.xml cannot be had
  std::vector<std::string> problems;
  // Indices and not pointers, since the list of checks is shared by all backups and still grows,
  // and may move, while records are read.
  std::vector<size_t> streams;  // its stream checks
};

// A missing record or a name that does not belong to the folder ends the reading, and a.name then
// keeps the name derived from the folder. The later faults are independent of one another and are
// all collected.
void read_account(const std::string& folder, account_state& a) {
  std::string why;
  xml_messagep m = record_of(folder + "/account.xml", "account", why);
  if (!m) {
    a.problems.push_back("account.xml " + why);
    return;
  }
  const std::string name = attribute(*m, "name");
  std::string element;
  // element_of throws for a name no folder may carry, such as "..". The element then stays empty
  // and cannot equal the folder's, so the comparison below reports it.
  try {
    element = local_store::element_of(name);
  } catch (const store_error&) {
  }
  if (element != a.element) {
    a.problems.push_back("account.xml names the account '" + name + "', which is not the one its folder holds");
    return;
  }
  a.name = name;
  if (attribute(*m, "id").empty()) a.problems.push_back("account.xml names no user id");
  if (!standin::chain_value_of(attribute(*m, "hash")) || attribute(*m, "salt").empty())
    a.problems.push_back("account.xml holds no salted password hash");
  const std::string days = attribute(*m, "retention_days");
  // One leading minus is allowed, so "-1" is tested as "1" and passes, while a lone "-" leaves an
  // empty string and is reported.
  if (!decimal(days.rfind('-', 0) == 0 ? days.substr(1) : days))
    a.problems.push_back("account.xml: retention_days '" + days + "' is not a number");
  const std::string ticket = attribute(*m, "require_ticket");
  if (ticket != "true" && ticket != "false")
    a.problems.push_back("account.xml: require_ticket '" + ticket + "' is neither true nor false");
}

// view.xml's entries into the record.
void read_view(const std::string& folder, backup_state& b) {
  std::string why;
  // Needs b.record to be set already, as the entries are appended to it; read_backup calls this
  // only after parsing backup.xml.
  xml_messagep v = record_of(folder + "/view.xml", "view", why);
  if (!v) {
    b.problems.push_back("view.xml " + why);
    return;
  }
  const std::vector<xml_messagep> files = v->get_children("file");
  if (files.empty()) b.problems.push_back("view.xml holds no entry");
  for (size_t i = 0; i < files.size(); ++i) {
    const xml_message& f = *files[i];
    // The label number stays 0 until its text has been tested. An entry that fails is reported by
    // its position, counted from 1, and left out of the record, so it is not resolved later.
    view_entry e{attribute(f, "acnt"), 0, attribute(f, "fullname"), attribute(f, "saveas")};
    const std::string label = attribute(f, "labelnum");
    if (e.acnt.empty() || !label_number(label) || e.fullname.empty()) {
      b.problems.push_back("view.xml entry " + std::to_string(i + 1) + " lacks its account, label number or name");
      continue;
    }
    e.labelnum = std::strtoull(label.c_str(), nullptr, 10);
    b.record->view.push_back(std::move(e));
  }
}

// A stream's meta, against the stream's line in backup.xml; the check of its data.
stream_check read_stream_meta(const std::string& folder, const stream_record& s, std::vector<std::string>& problems) {
  // element_of may throw; the caller has already tried it on this name and skips a stream for
  // which it does.
  const std::string base = folder + "/streams/" + local_store::element_of(s.fullname);
  // The check starts without segments, so each early return below still leaves the data to be
  // checked whole against backup.xml's size and sha256, even when the meta is unusable.
  stream_check c{s.fullname, base + ".dat", s.size, s.sha256, {}, {}, {}, {}};
  const std::string where = "stream " + s.fullname + ": its meta ";
  std::string why;
  xml_messagep m = record_of(base + ".meta", "stream", why);
  if (!m) {
    problems.push_back(where + why);
    return c;
  }
  // The size is compared as text, so the meta must write it exactly as to_string does: "070" does
  // not match 70.
  if (attribute(*m, "fullname") != s.fullname || attribute(*m, "size") != std::to_string(s.size) ||
      attribute(*m, "sha256") != s.sha256) {
    problems.push_back(where + "records another name, size or sha256 than backup.xml");
    return c;
  }
  const std::vector<xml_messagep> ends = m->get_children("segment");
  if (!m->exists("segment_size")) {
    if (!ends.empty()) problems.push_back(where + "holds segment ends but no segment size");
    return c;  // a stream stored before segments: checked whole
  }
  standin::segment_record r;
  const std::string size = attribute(*m, "segment_size");
  // A segment size that is no number becomes 0 and is left to r.problem, which judges the record
  // as a whole against the stream's size.
  r.segment_size = decimal(size) ? std::strtoull(size.c_str(), nullptr, 10) : 0;
  for (const xml_messagep& e : ends) {
    std::optional<standin::chain_value> end = standin::chain_value_of(attribute(*e, "end"));
    if (!end) {
      problems.push_back(where + "holds a segment end that is no SHA-256 value");
      return c;
    }
    r.ends.push_back(*end);
  }
  if (std::string problem = r.problem(s.size); !problem.empty()) {
    problems.push_back(where + "does not describe the stream: " + problem);
    return c;
  }
  // The segments are handed over only once the record has proved consistent with the stream, as
  // offsets and lengths are computed from it from here on.
  c.segments = std::move(r);
  return c;
}

void read_backup(const std::string& folder, const account_state& a, backup_state& b, std::vector<stream_check>& checks) {
  std::string why, text;
  xml_messagep m = record_of(folder + "/backup.xml", "backup", why, &text);
  if (!m) {
    b.problems.push_back("backup.xml " + why);
    return;
  }
  // Tested before the text goes to backup_from_xml. When one fails, the record stays unset, so
  // views cannot resolve through this backup and it is not named as a dependent of other damage.
  std::vector<std::string> bad = not_numbers(*m, {"labelnum", "ctime", "snapctime", "expires", "plugin", "parent_cumulative"});
  if (!bad.empty()) {
    b.problems.push_back("backup.xml: " + joined(bad) + (bad.size() == 1 ? " is not a number" : " are not numbers"));
    return;
  }
  b.record = local_store::backup_from_xml(text);
  backup_record& r = *b.record;
  // The folder's number and not the record's identifies the backup from here on, in the lookup as
  // well as in the report.
  if (r.labelnum != b.labelnum) b.problems.push_back("backup.xml records the label number " + std::to_string(r.labelnum));
  std::string element;
  try {
    element = local_store::element_of(r.account);
  } catch (const store_error&) {
  }
  if (element != a.element) b.problems.push_back("backup.xml records the account '" + r.account + "'");
  if (r.kind != "partial" && r.kind != "cumulative" && r.kind != "view")
    b.problems.push_back("backup.xml records the kind '" + r.kind + "'");
  const std::string hidden = attribute(*m, "hidden");
  if (hidden != "true" && hidden != "false")
    b.problems.push_back("backup.xml: hidden '" + hidden + "' is neither true nor false");
  if (r.state != "complete") b.problems.push_back("its state is '" + r.state + "'");
  if (r.kind == "view") read_view(folder, b);
  // Holds the escaped names that the data files are called by, so two lines that lead to the same
  // file count as one stream listed twice.
  std::set<std::string> names;
  for (const stream_record& s : r.streams) {
    std::string stream_element;
    try {
      stream_element = local_store::element_of(s.fullname);
    } catch (const store_error&) {
    }
    if (stream_element.empty() || !standin::chain_value_of(s.sha256)) {
      b.problems.push_back("backup.xml lists a stream '" + s.fullname + "' without a name a file may carry or a sha256");
      continue;
    }
    if (!names.insert(stream_element).second) {
      b.problems.push_back("backup.xml lists the stream " + s.fullname + " twice");
      continue;
    }
    // The index is taken before the push, so it is that of the check about to be added.
    b.streams.push_back(checks.size());
    checks.push_back(read_stream_meta(folder, s, b.problems));
  }
  if (is_folder(folder + "/comments"))
    for (const std::string& name : names_in(folder + "/comments"))
      if (!document_of(folder + "/comments/" + name, why)) b.problems.push_back("comments/" + name + " " + why);
  // The comments folder and the work order are optional: their absence is no problem, but what is
  // there must parse as XML.
  if (access((folder + "/workorder.xml").c_str(), F_OK) == 0 && !document_of(folder + "/workorder.xml", why))
    b.problems.push_back("workorder.xml " + why);
}

// Returns the first problem found, or an empty string. next_label is set only when the whole
// record is good; otherwise it keeps the caller's 0, which turns off the comparison with the
// highest label.
std::string store_problems(const local_store& store, uint64_t& next_label) {
  std::string why;
  xml_messagep m = record_of(store.root() + "/store.xml", "store", why);
  if (!m) return "store.xml " + why;
  if (attribute(*m, "format") != "1") return "store.xml records the format '" + attribute(*m, "format") + "'";
  if (!label_number(attribute(*m, "next_label")) || !label_number(attribute(*m, "next_journal")))
    return "store.xml: next_label '" + attribute(*m, "next_label") + "' or next_journal '" +
           attribute(*m, "next_journal") + "' is no counter";
  next_label = std::strtoull(attribute(*m, "next_label").c_str(), nullptr, 10);
  return std::string();
}

}  // namespace

store_check_report check_store(const local_store& store, unsigned threads) {
  store_check_report report;
  std::vector<std::string>& out = report.problems;
  uint64_t next_label = 0;
  if (std::string p = store_problems(store, next_label); !p.empty()) out.push_back(p);

  // Every account folder and every backup folder, read.
  std::vector<account_state> accounts;
  std::vector<backup_state> backups;
  std::vector<stream_check> checks;
  std::vector<std::string> strays;
  for (const std::string& element : names_in(store.accounts_folder())) {
    const std::string folder = store.accounts_folder() + "/" + element;
    if (!is_folder(folder)) {
      strays.push_back("accounts/" + element + " is not an account folder");
      continue;
    }
    // The name is first derived from the folder, so that problems can be reported under some name
    // even if account.xml is unusable.
    account_state a{element, unentify_name(ustring(element)).to_std(), {}};
    read_account(folder, a);
    const size_t index = accounts.size();
    // Pushed only after read_account has filled it, because the list takes a copy; problems found
    // later must go to accounts.back().
    accounts.push_back(a);
    if (!is_folder(folder + "/backups")) {
      accounts.back().problems.push_back("its backups folder is missing");
      continue;
    }
    std::vector<uint64_t> labels;
    for (const std::string& name : names_in(folder + "/backups")) {
      if (label_number(name))
        labels.push_back(std::strtoull(name.c_str(), nullptr, 10));
      else
        strays.push_back(a.name + " backups/" + name + " is not a backup folder");
    }
    // Sorted again as numbers: the names came in text order, which puts 10 before 9.
    std::sort(labels.begin(), labels.end());
    for (uint64_t label : labels) {
      backup_state b;
      b.account = index;
      b.labelnum = label;
      read_backup(folder + "/backups/" + std::to_string(label), a, b, checks);
      backups.push_back(std::move(b));
    }
  }
  // Has to wait until every record is read: the threads hold references into checks, which a
  // further push_back could invalidate.
  check_streams(checks, threads);
  for (backup_state& b : backups)
    for (size_t i : b.streams)
      if (!checks[i].problem.empty()) b.problems.push_back("stream " + checks[i].name + ": " + checks[i].problem);

  // Labels come from one counter: each is one backup's, below the next one.
  std::map<uint64_t, std::vector<std::string>> holders;
  for (const backup_state& b : backups) holders[b.labelnum].push_back(accounts[b.account].name);
  // The map is ordered, so its last key is the highest label. With 50 as the highest, a next_label
  // of 50 is reported, since that label would be given out again, and 51 passes.
  if (next_label != 0 && !holders.empty() && holders.rbegin()->first >= next_label)
    out.push_back("store.xml: next_label " + std::to_string(next_label) + " is not above the store's highest label, " +
                  std::to_string(holders.rbegin()->first));
  for (const auto& [label, names] : holders)
    if (names.size() > 1) out.push_back("label " + std::to_string(label) + " is held by backups of " + joined(names));
  out.insert(out.end(), strays.begin(), strays.end());

  // Every view's entries resolve through the records read; each visible backup reaches the
  // backups its entries resolve through.
  std::map<backup_key, size_t> by_key;
  // Keyed by the account's folder and not its name, because the folder is known even when
  // account.xml cannot be read.
  for (size_t i = 0; i < backups.size(); ++i) by_key[{accounts[backups[i].account].element, backups[i].labelnum}] = i;
  const auto key_of = [](const std::string& account, uint64_t labelnum) {
    try {
      return backup_key{local_store::element_of(account), labelnum};
    } catch (const store_error&) {
      // An account name no folder may carry gets an empty folder name, which no directory entry
      // has, so the lookup finds nothing and the view entry fails to resolve.
      return backup_key{std::string(), labelnum};
    }
  };
  const local_store::backup_lookup lookup = [&](const std::string& account, uint64_t labelnum) -> const backup_record* {
    auto it = by_key.find(key_of(account, labelnum));
    // A backup whose record could not be had is treated like one that does not exist. The pointers
    // returned stay valid because backups no longer grows.
    return it == by_key.end() || !backups[it->second].record ? nullptr : &*backups[it->second].record;
  };
  std::vector<std::set<size_t>> reached(backups.size());
  for (size_t i = 0; i < backups.size(); ++i) {
    backup_state& b = backups[i];
    if (!b.record) continue;
    // A backup reaches itself, so a damaged visible backup is listed among its own dependents.
    reached[i].insert(i);
    for (const view_entry& e : b.record->view) {
      std::vector<std::pair<std::string, uint64_t>> path;
      if (!local_store::resolve_in(e, lookup, &path))
        b.problems.push_back("view entry " + e.acnt + "/" + std::to_string(e.labelnum) + "/" + e.fullname +
                             " does not resolve");
      // The path is used even when the entry did not resolve, so the backups passed on the way
      // still count as reached. Two views 49 and 50 that name each other are thus both listed for
      // either one's damage.
      for (const auto& [account, labelnum] : path)
        if (auto it = by_key.find(key_of(account, labelnum)); it != by_key.end()) reached[i].insert(it->second);
    }
  }

  // The visible backups that depend on the backups of which pick is true, named.
  const auto dependents = [&](const auto& pick) {
    std::vector<std::string> names;
    for (size_t i = 0; i < backups.size(); ++i) {
      const backup_state& v = backups[i];
      if (!v.record || !v.record->visible()) continue;
      if (std::none_of(reached[i].begin(), reached[i].end(), [&](size_t j) { return pick(backups[j]); })) continue;
      std::string name = std::to_string(v.labelnum);
      if (!v.record->backup_type.empty()) name += " (" + v.record->backup_type + ")";
      names.push_back(name);
    }
    return names.empty() ? std::string("; no visible backup depends on it")
                         : "; visible backups that depend on it: " + joined(names);
  };
  for (size_t k = 0; k < accounts.size(); ++k) {
    if (accounts[k].problems.empty()) continue;
    for (const std::string& p : accounts[k].problems) out.push_back("account " + accounts[k].name + ": " + p);
    // Damage to an account touches all its backups, so a view of another account that reaches one
    // of them is named too.
    out.push_back("account " + accounts[k].name + " is damaged" +
                  dependents([&](const backup_state& b) { return b.account == k; }));
  }
  for (const backup_state& b : backups) {
    if (b.problems.empty()) continue;
    const std::string where = accounts[b.account].name + " backup " + std::to_string(b.labelnum);
    for (const std::string& p : b.problems) out.push_back(where + ": " + p);
    // Compares addresses, which identifies the backup even where two accounts hold the same label;
    // both refer to elements of the one list.
    out.push_back(where + " is damaged" + dependents([&](const backup_state& d) { return &d == &b; }));
  }

  const std::string journal = store.root() + "/journal";
  for (const std::string& name : names_in(journal)) {
    std::string why;
    // Only names ending in .xml, with something before the ending, are parsed; other files in the
    // journal folder are passed over.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0 && !document_of(journal + "/" + name, why))
      out.push_back("journal/" + name + " " + why);
  }
  // Kept apart from the problems: what a killed run left in tmp does not make the store
  // inconsistent.
  for (const std::string& name : names_in(store.root() + "/tmp")) report.leftovers.push_back("tmp/" + name);
  return report;
}
