#include "peers/engine/qktar_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "peers/common/segment_digests.h"
#include "peers/common/standin_common.h"
#include "peers/engine/qktar_ctl.h"
#include "peers/engine/qktar_plain.h"

namespace {

bool is_fifo(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

bool stream_flag_true(const std::string& v) { return v == "true" || v == "1" || v == "yes"; }

// "crash-after:N[:SIG]": the signal, SIGKILL by default.
int crash_signal(const std::string& action) {
  size_t second = action.find(':', action.find(':') + 1);
  if (second == std::string::npos) return SIGKILL;
  std::string sig = action.substr(second + 1);
  if (sig == "SEGV" || sig == "SIGSEGV") return SIGSEGV;
  if (sig == "ABRT" || sig == "SIGABRT") return SIGABRT;
  if (sig == "TERM" || sig == "SIGTERM") return SIGTERM;
  int n = std::atoi(sig.c_str());
  return n > 0 && n < 32 ? n : SIGKILL;
}

[[noreturn]] void crash(managed_run& run, uint64_t at) {
  int sig = crash_signal(run.fault());
  run.log("crash after " + std::to_string(at) + " bytes (fault), signal " + std::to_string(sig));
  signal(sig, SIG_DFL);
  kill(getpid(), sig);
  _exit(128 + sig);
}

// Keeps a stream under bytes_per_second from its start.
class throttle {
 public:
  explicit throttle(uint64_t bytes_per_second) : rate_(bytes_per_second), start_(std::chrono::steady_clock::now()) {}
  // The most that may go now (at least 1 KiB, at most a chunk); waits while nothing may.
  size_t allow(uint64_t done, size_t wanted, managed_run& run) const {
    if (rate_ == 0) return wanted;
    const size_t piece = static_cast<size_t>(std::clamp<uint64_t>(rate_ / 10, 1024, wanted));
    for (;;) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      if (static_cast<double>(done + piece) <= seconds * static_cast<double>(rate_) || run.stop_requested())
        return piece;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  uint64_t rate_;
  std::chrono::steady_clock::time_point start_;
};

// SHA-256 of a stream on a thread of its own, one chunk behind the caller: the caller reads and
// writes the next chunk while the last one is hashed, so a stream costs its thread no hashing.
// Beside the whole stream's digest it keeps the record of the stream's segments.
// A chunk handed over stays untouched until the next add (or the digest); two buffers used in
// turn satisfy that.
class background_hash {
 public:
  background_hash() : thread_([this] { run(); }) {}
  ~background_hash() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      over_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  background_hash(const background_hash&) = delete;
  background_hash& operator=(const background_hash&) = delete;

  // Waits until the chunk before has been hashed, then hands this one over.
  void add(const char* data, size_t size) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return data_ == nullptr; });
    data_ = data;
    size_ = size;
    changed_.notify_all();
  }
  // Waits until every chunk handed over has been hashed: they may change from then on.
  void drain() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return data_ == nullptr; });
  }
  // The digest of every chunk handed over (the hash ends); segments() is whole from then on.
  std::string hex_digest() {
    drain();
    return hash_.hex_digest();
  }
  const standin::segment_record& segments() const { return hash_.record(); }

 private:
  void run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      changed_.wait(hold, [this] { return data_ != nullptr || over_; });
      if (data_ == nullptr) return;
      hold.unlock();
      hash_.update(data_, size_);
      hold.lock();
      data_ = nullptr;
      changed_.notify_all();
    }
  }

  standin::segment_hash hash_;
  std::mutex lock_;
  std::condition_variable changed_;
  const char* data_ = nullptr;  // the chunk being hashed, or null when the thread is idle
  size_t size_ = 0;
  bool over_ = false;
  std::thread thread_;  // last: started once the members above exist
};

// SHA-256 of a whole stored file on a thread of its own, read in place from a read-only mapping:
// the file's pages are hashed where the page cache holds them, with no copy. The stream's thread
// sends the same file meanwhile; stop() ends the hash early when the stream will not be checked.
class mapped_hash {
 public:
  mapped_hash(int fd, uint64_t size) : size_(size) {
    if (size_ > 0) {
      void* map = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
      if (map == MAP_FAILED) return;
      map_ = static_cast<const char*>(map);
      madvise(map, size_, MADV_SEQUENTIAL);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~mapped_hash() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (map_) munmap(const_cast<char*>(map_), size_);
  }
  mapped_hash(const mapped_hash&) = delete;
  mapped_hash& operator=(const mapped_hash&) = delete;

  // False when the file could not be mapped: nothing is hashed.
  bool started() const { return thread_.joinable(); }
  void stop() { stopped_.store(true, std::memory_order_relaxed); }
  // The digest of the whole file (waits for the hash to end).
  std::string hex_digest() {
    if (thread_.joinable()) thread_.join();
    return hash_.hex_digest();
  }

 private:
  void run() {
    constexpr uint64_t window = 4 * STREAM_CHUNK;
    for (uint64_t at = 0; at < size_ && !stopped_.load(std::memory_order_relaxed); at += window) {
      const size_t n = static_cast<size_t>(std::min(window, size_ - at));
#ifdef MADV_POPULATE_READ
      // The window's pages mapped in one call rather than a fault per few pages.
      madvise(const_cast<char*>(map_ + at), n, MADV_POPULATE_READ);
#endif
      hash_.update(map_ + at, n);
    }
  }

  uint64_t size_;
  const char* map_ = nullptr;
  std::atomic<bool> stopped_{false};
  standin::sha256 hash_;
  std::thread thread_;  // last: started once the members above exist
};

// Waits until the descriptor is ready or the run must stop; false on a stop.
bool wait_ready(int fd, short events, managed_run& run) {
  for (;;) {
    if (run.stop_requested()) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, 100);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read or write reports it
  }
}

// ---- A and G: a backup stream from standard input ----

class backup_stream final : public kind_handler {
 public:
  explicit backup_stream(run_kind kind) : kind_(kind) {}

  std::vector<std::string> engine_flags() const override {
    std::vector<std::string> names = {"xmlunentitifyzelpaths", "from-stdin",  "freezetimeout", "freezemethod",
                                      "hiddensnapup",          "backupstate", "backuptime",    "enable-filecache"};
    if (kind_ == run_kind::G)
      for (const char* n : {"encrypt", "encrypt-strength", "kln-encrypt-strength"}) names.push_back(n);
    return names;
  }

  int32_t check(managed_run& run) override {
    if (!is_fifo(0)) return run.fail(EXIT_BAD_FLAGS, "standard input is not a pipe for a backup stream");
    if (run.targets().size() != 1)
      return run.fail(EXIT_TARGETLIST,
                      "a backup stream needs exactly one target, got " + std::to_string(run.targets().size()));
    name_ = run.targets().front();
    try {
      local_store::element_of(name_);
    } catch (const store_error& e) {
      return run.fail(e.run_status, e.what());
    }
    const std::string state = run.engine_flag("backupstate");
    if (state == "partial") {
      const std::string t = run.engine_flag("backuptime");
      for (const backup_record& b : run.store().backups(run.account()))
        if (b.kind == "cumulative" && std::to_string(b.snapctime) == t) cumulative_ = b.labelnum;
      if (cumulative_ == 0)
        return run.fail(EXIT_TARGETLIST, "no cumulative backup with backup time '" + t + "' to add the stream to");
    } else if (!state.empty()) {
      return run.fail(EXIT_BAD_FLAGS, "backupstate '" + state + "' does not fit a backup stream");
    }
    return 0;
  }

  int32_t work(managed_run& run) override {
    local_store& store = run.store();
    uint64_t label = 0;
    int64_t snapctime = run.now();
    std::string staging;
    try {
      if (cumulative_ != 0) {
        label = cumulative_;
        snapctime = store.backup(run.account(), label)->snapctime;
      } else {
        label = store.allocate_label();
      }
      staging = store.make_staging(label);
    } catch (const store_error& e) {
      return run.fail(e.run_status, e.what());
    }
    run.set_snapctime(snapctime);
    run.summary.type = "qktarbackup";
    run.summary.root = name_;
    run.summary.labelnum = label;
    run.summary.backuptime = snapctime;

    stream_record stream{name_, 0, "", {}};
    int32_t status = read_stream(run, store.staged_data_path(staging, name_), stream);
    if (status == 0 && !run.may_commit())
      status = run.cancelled() || run.stop_requested() ? EXIT_CANCELED
                                                       : run.fail(EXIT_CANCELED, "cancel seen: nothing is committed");
    if (status != 0) {
      store.discard_staging(staging);
      return status;
    }
    try {
      store.finish_stream(staging, stream);
      if (cumulative_ != 0) {
        store.add_to_backup(staging, run.account(), label, {stream});
      } else {
        backup_record b;
        b.account = run.account();
        b.labelnum = label;
        b.kind = "partial";
        b.hidden = stream_flag_true(run.engine_flag("hiddensnapup"));
        b.ctime = run.now();
        b.snapctime = snapctime;
        b.workorderid = run.order().get_wid().image().to_std();
        b.backup_type = arg_value(run.args(), "backup-type").value_or("");
        b.run_id = getenv("QKTAR_RUNID") ? getenv("QKTAR_RUNID") : "";
        b.streams.push_back(stream);
        store.commit(staging, b);
      }
    } catch (const store_error& e) {
      store.discard_staging(staging);
      return run.fail(e.run_status, e.what());
    }
    run.log("committed " + name_ + " (" + std::to_string(stream.size) + " bytes) as backup " + std::to_string(label));
    run.summary.files = 1;
    run.summary.bytes = stream.size;
    run.summary.newbytes = stream.size;
    return 0;
  }

 private:
  // Standard input into the data file until end of input, a stop or a fault; fsynced at the end.
  int32_t read_stream(managed_run& run, const std::string& path, stream_record& stream) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return run.fail(errno == ENOSPC ? EXIT_DISKFULL : EXIT_MISC, "cannot create " + path + ": " + strerror(errno));
    const std::string& fault = run.fault();
    const uint64_t limit = run.fault_number();
    const bool crash_at = fault.rfind("crash-after:", 0) == 0;
    const bool hang_at = fault.rfind("hang-mid-stream:", 0) == 0;
    const bool full_at = fault.rfind("disk-full:", 0) == 0;
    throttle pace(fault.rfind("slow:", 0) == 0 ? limit : 0);
    background_hash hash;
    std::vector<char> bufs[2] = {std::vector<char>(STREAM_CHUNK), std::vector<char>(STREAM_CHUNK)};
    int turn = 0;
    uint64_t done = 0;
    int32_t status = 0;
    for (;;) {
      std::vector<char>& buf = bufs[turn];
      if ((crash_at || hang_at) && done >= limit) {
        if (crash_at) crash(run, done);
        run.log("stopped reading after " + std::to_string(done) + " bytes (fault)");
        while (!run.wait_for_stop(1000)) {
        }
        status = EXIT_CANCELED;
        break;
      }
      if (!wait_ready(0, POLLIN, run)) {
        status = EXIT_CANCELED;
        break;
      }
      size_t want = buf.size();
      if (crash_at || hang_at) want = static_cast<size_t>(std::min<uint64_t>(want, limit - done));
      want = pace.allow(done, want, run);
      ssize_t n = read(0, buf.data(), want);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        status = run.fail(EXIT_DUMPSTREAM, std::string("reading the stream from standard input: ") + strerror(errno));
        break;
      }
      if (n == 0) break;
      size_t len = static_cast<size_t>(n);
      size_t writable = len;
      if (full_at && done + len > limit) writable = static_cast<size_t>(limit - done);
      size_t at = 0;
      while (at < writable) {
        ssize_t w = write(fd, buf.data() + at, writable - at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      if (at < writable || writable < len) {
        int err = at < writable ? errno : ENOSPC;
        status = run.fail(err == ENOSPC || err == EDQUOT ? EXIT_DISKFULL : EXIT_MISC,
                          "writing " + path + ": " + strerror(err) + (writable < len ? " (fault)" : ""));
        break;
      }
      hash.add(buf.data(), len);
      turn = 1 - turn;
      done += len;
      run.progress(done, 0, stream.fullname);
    }
    if (status == 0 && fsync(fd) != 0)
      status = run.fail(errno == ENOSPC || errno == EDQUOT ? EXIT_DISKFULL : EXIT_MISC,
                        "syncing " + path + ": " + strerror(errno));
    close(fd);
    stream.size = done;
    stream.sha256 = hash.hex_digest();
    stream.segments = hash.segments();
    run.record_stream(done, stream.sha256);
    run.progress(done, status == 0 ? 1 : 0, stream.fullname);
    return status;
  }

  run_kind kind_;
  std::string name_;
  uint64_t cumulative_ = 0;
};

// ---- B: a stored stream to standard output ----

class restore_stream final : public kind_handler {
 public:
  std::vector<std::string> engine_flags() const override {
    return {"xmlunentitifyzelpaths", "to-stdout", "enable-filecache"};
  }

  int32_t check(managed_run& run) override {
    if (!is_fifo(1)) return run.fail(EXIT_BAD_FLAGS, "standard output is not a pipe for a restore stream");
    if (run.targets().size() != 1)
      return run.fail(EXIT_TARGETLIST,
                      "a restore stream needs exactly one target, got " + std::to_string(run.targets().size()));
    return 0;
  }

  int32_t work(managed_run& run) override {
    const std::string target = run.targets().front();
    const std::string labeltext = run.any_flag("labelnum");
    const std::string label = run.any_flag("label");
    std::optional<backup_record> backup;
    for (const backup_record& b : run.store().backups(run.account()))
      if ((!labeltext.empty() && std::to_string(b.labelnum) == labeltext) ||
          (labeltext.empty() && !label.empty() && b.label == label))
        backup = b;
    if (!backup)
      return run.fail(EXIT_NO_ARCHIVES, "no backup " + (labeltext.empty() ? "labelled '" + label + "'" : labeltext) +
                                            " in account " + run.account());
    run.summary.type = "qktarrestore";
    run.summary.labelnum = backup->labelnum;
    run.summary.backuptime = backup->snapctime;
    const std::string wanted = logical_key(target);
    std::optional<resolved_stream> found;
    for (const resolved_stream& s : run.store().presented(*backup))
      if (stream_matches_target(s.stream.fullname, wanted, false) &&
          strcasecmp(logical_key(s.stream.fullname).c_str(), wanted.c_str()) == 0)
        found = s;
    if (!found)
      return run.fail(EXIT_NO_ARCHIVES, "backup " + std::to_string(backup->labelnum) + " holds no stream " + wanted);
    stream_record stored = found->stream;
    try {
      stored.segments = run.store().segments_of(*found);
    } catch (const store_error& e) {
      return run.fail(e.run_status, e.what());
    }
    int32_t status = write_stream(run, run.store().data_file(*found), stored);
    // The end of a whole stream is the end of standard output. A stream that ended short keeps it
    // open until the engine exits, its final status and wrap-up sent: the plug-in, which ends an
    // engine whose stream ended short, learns why before it does.
    if (status != 0) return status;
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, 1);
      close(null_fd);
    } else {
      close(1);
    }
    return status;
  }

 private:
  // A stored stream and what its segments are checked against. A stream stored before segments
  // is checked whole, by its digest, once it has been sent.
  struct checked_stream {
    const stream_record& stored;
    standin::chain_value digest{};

    bool by_segment() const { return stored.segments.present(); }
    const standin::segment_record& segments() const { return stored.segments; }
    // The line of a stream found damaged before any byte of its segment i was sent.
    std::string damaged(uint64_t i, const std::string& why) const {
      return "the stored stream " + stored.fullname + " is damaged: segment " + std::to_string(i) + " at offset " +
             std::to_string(segments().offset(i)) + " " + why;
    }
  };

  int32_t write_stream(managed_run& run, const std::string& path, const stream_record& stored) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return run.fail(EXIT_DUMPSTREAM, "cannot open the stored stream " + path + ": " + strerror(errno));
    checked_stream stream{stored};
    int32_t status = stream.by_segment() ? refuse_unsound_record(run, fd, stream) : 0;
    if (status == 0) status = send_stream(run, fd, path, stream);
    close(fd);
    return status;
  }

  // Before a byte is sent: the record must describe the stream, and the file hold as many bytes
  // as the record says (the segment where they part is named).
  static int32_t refuse_unsound_record(managed_run& run, int fd, checked_stream& stream) {
    const standin::segment_record& segments = stream.segments();
    std::string problem = segments.problem(stream.stored.size);
    const std::optional<standin::chain_value> digest = standin::chain_value_of(stream.stored.sha256);
    if (problem.empty() && !digest) problem = "its digest is no SHA-256 value";
    if (!problem.empty())
      return run.refuse(EXIT_DUMPSTREAM, "the record of the stored stream " + stream.stored.fullname +
                                           " is damaged: " + problem);
    stream.digest = *digest;
    struct stat st;
    if (fstat(fd, &st) != 0) return run.fail(EXIT_DUMPSTREAM, "the stored stream " + stream.stored.fullname +
                                                                  " cannot be read: " + strerror(errno));
    const uint64_t held = static_cast<uint64_t>(st.st_size), size = stream.stored.size;
    if (held == size) return 0;
    const uint64_t last = segments.count(size) - 1;
    if (held < size)
      return run.refuse(EXIT_DUMPSTREAM, stream.damaged(held / segments.segment_size,
                                                      "is cut short: the file holds " + std::to_string(held) +
                                                          " of the stream's " + std::to_string(size) + " bytes"));
    return run.refuse(EXIT_DUMPSTREAM, stream.damaged(last, "runs on past the stream's end: the file holds " +
                                                              std::to_string(held) + " bytes, the stream " +
                                                              std::to_string(size)));
  }

  int32_t send_stream(managed_run& run, int fd, const std::string& path, const checked_stream& stream) {
    const std::string& fault = run.fault();
    const bool short_at = fault.rfind("short-restore:", 0) == 0;
    const bool flip_at = fault.rfind("corrupt-restore:", 0) == 0;
    const uint64_t limit = run.fault_number();
    if (fault.empty()) {
      std::optional<int32_t> status =
          stream.by_segment() ? splice_checked(run, fd, path, stream) : splice_stream(run, fd, path, stream.stored);
      if (status) return *status;
    }
    throttle pace(fault.rfind("slow:", 0) == 0 ? limit : 0);
    // What is sent differs from what is stored only under these faults: only then is it hashed
    // apart.
    const bool altered = short_at || flip_at;
    const stream_record& stored = stream.stored;
    background_hash stored_hash;  // a stream stored before segments
    standin::sha256 sent_hash;
    // A stream with segments is read a segment at a time, checked before any of it is sent.
    const size_t block = stream.by_segment() ? static_cast<size_t>(stream.segments().segment_size) : STREAM_CHUNK;
    std::vector<char> bufs[2] = {std::vector<char>(block), std::vector<char>(block)};
    int turn = 0;
    uint64_t done = 0;
    int32_t status = 0;
    bool truncated = false;
    for (uint64_t i = 0;; ++i) {
      std::vector<char>& buf = bufs[turn];
      const bool last_segment = stream.by_segment() && i + 1 == stream.segments().count(stored.size);
      size_t len = 0;
      if (!read_block(fd, buf.data(), stream.by_segment() ? stream.segments().length(i, stored.size) : block, len)) {
        status = run.fail(EXIT_DUMPSTREAM, "reading the stored stream " + path + ": " + strerror(errno));
        break;
      }
      if (stream.by_segment()) {
        if (len < stream.segments().length(i, stored.size)) {
          status = run.refuse(EXIT_DUMPSTREAM, stream.damaged(i, "is cut short"));
          break;
        }
        if (!standin::segment_sound(stream.segments(), stored.size, stream.digest, i, buf.data())) {
          status = run.refuse(EXIT_DUMPSTREAM, stream.damaged(i, "does not match its digest"));
          break;
        }
      } else if (len == 0) {
        break;
      } else if (altered) {
        // The bytes change below: the stored ones are hashed before.
        stored_hash.add(buf.data(), len);
        stored_hash.drain();
      }
      if (flip_at && limit >= done && limit < done + len)
        buf[limit - done] = static_cast<char>(buf[limit - done] ^ 0xFF);
      if (short_at && done + len > limit) {
        len = static_cast<size_t>(limit > done ? limit - done : 0);
        truncated = true;
      }
      for (size_t at = 0; at < len && status == 0;) {
        const size_t piece = pace.allow(done + at, len - at, run);
        if (!wait_ready(1, POLLOUT, run)) {
          status = EXIT_CANCELED;
          break;
        }
        ssize_t w = write(1, buf.data() + at, piece);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w < 0) {
          status = run.fail(EXIT_DUMPSTREAM, std::string("writing the stream to standard output: ") + strerror(errno));
          break;
        }
        at += static_cast<size_t>(w);
        run.progress(done + at, 0, stored.fullname);
      }
      if (status != 0) break;
      if (altered)
        sent_hash.update(buf.data(), len);
      else if (!stream.by_segment())
        stored_hash.add(buf.data(), len);
      turn = 1 - turn;
      done += len;
      if (truncated) {
        run.log("restore cut short after " + std::to_string(done) + " bytes (fault)");
        break;
      }
      if (last_segment) break;
    }
    if (stream.by_segment()) {
      // The segments, all sound, are the stored digest's check.
      run.record_stream(done, altered ? sent_hash.hex_digest() : status == 0 ? stored.sha256 : std::string());
      if (status != 0) return status;
      return sent_whole(run, stored, done);
    }
    const std::string stored_digest = stored_hash.hex_digest();
    const std::string sent = altered ? sent_hash.hex_digest() : stored_digest;
    run.record_stream(done, sent);
    if (status != 0) return status;
    return truncated ? sent_whole(run, stored, done) : checked_whole(run, stored, stored_digest, done);
  }

  // Reads up to want bytes, fewer only at the end of the file; false on an error (errno set).
  static bool read_block(int fd, char* buf, size_t want, size_t& got) {
    got = 0;
    while (got < want) {
      ssize_t n = read(fd, buf + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  // Splices [from, to) of the file to standard output. nullopt once all is sent; else the status
  // that ends the stream, or (nothing having been sent) 0 where the file or the pipe takes no
  // splice.
  static std::optional<int32_t> splice_range(managed_run& run, int fd, const std::string& path,
                                             const stream_record& stored, uint64_t to, uint64_t& done) {
    for (loff_t offset = static_cast<loff_t>(done); done < to;) {
      if (!wait_ready(1, POLLOUT, run)) return EXIT_CANCELED;
      ssize_t n = splice(fd, &offset, 1, nullptr, static_cast<size_t>(std::min<uint64_t>(STREAM_CHUNK, to - done)),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && done == 0 && (errno == EINVAL || errno == ENOSYS)) return 0;
      if (n < 0)
        return run.fail(EXIT_DUMPSTREAM,
                        "sending the stored stream " + path + " to standard output: " + strerror(errno));
      if (n == 0) return run.fail(EXIT_DUMPSTREAM, "the stored stream " + path + " ended early");
      done += static_cast<uint64_t>(n);
      run.progress(done, 0, stored.fullname);
    }
    return std::nullopt;
  }

  // A stream with segments to standard output without a copy in this process: threads check the
  // segments ahead in the file's pages, and each is spliced into the pipe once known sound, so a
  // damaged segment ends the stream before its first byte. What is spliced is the file's pages as
  // checked: a committed stream's file is never written again (the store writes it in tmp/ and
  // renames it into place). nullopt, with nothing sent, where the file cannot be mapped or takes no
  // splice: the copying loop sends the stream then.
  std::optional<int32_t> splice_checked(managed_run& run, int fd, const std::string& path,
                                        const checked_stream& stream) {
    const stream_record& stored = stream.stored;
    standin::segment_checker checks(fd, stored.size, stream.digest, stream.segments());
    if (!checks.started()) return std::nullopt;
    uint64_t done = 0;
    for (uint64_t i = 0; i < checks.segments(); ++i) {
      if (!checks.wait_sound(i)) return run.refuse(EXIT_DUMPSTREAM, stream.damaged(i, "does not match its digest"));
      const uint64_t end = stream.segments().offset(i) + stream.segments().length(i, stored.size);
      if (std::optional<int32_t> ended = splice_range(run, fd, path, stored, end, done))
        return *ended == 0 ? std::nullopt : ended;
    }
    // Every segment sound: the stored digest, checked.
    run.record_stream(done, stored.sha256);
    return sent_whole(run, stored, done);
  }

  // A stream stored before segments to standard output without a copy in this process: splice
  // moves the file's pages into the pipe by reference while a mapped_hash checks them on a thread
  // of its own; the digest is known once the stream has been sent. nullopt, with nothing sent,
  // where the file or the pipe takes no splice or the file cannot be mapped: the copying loop
  // sends the stream then.
  std::optional<int32_t> splice_stream(managed_run& run, int fd, const std::string& path, const stream_record& stored) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    mapped_hash hash(fd, static_cast<uint64_t>(st.st_size));
    if (!hash.started()) return std::nullopt;
    uint64_t done = 0;
    if (std::optional<int32_t> ended =
            splice_range(run, fd, path, stored, static_cast<uint64_t>(st.st_size), done)) {
      if (*ended == 0) return std::nullopt;
      // The hash ran on its own and covers some other part of the file than what was sent: a
      // stream cut short names no digest.
      hash.stop();
      return ended;
    }
    // What was sent is the file itself: its digest is the stored bytes' digest.
    const std::string digest = hash.hex_digest();
    run.record_stream(done, digest);
    return checked_whole(run, stored, digest, done);
  }

  // A stream sent whole: the stored bytes' digest and count against the backup's record.
  static int32_t checked_whole(managed_run& run, const stream_record& stored, const std::string& digest,
                               uint64_t done) {
    if (digest != stored.sha256)
      return run.refuse(EXIT_DUMPSTREAM, "the stored stream " + stored.fullname + " does not match its checksum");
    if (done != stored.size)
      return run.refuse(EXIT_DUMPSTREAM, "the stored stream " + stored.fullname + " is short");
    return sent_whole(run, stored, done);
  }

  static int32_t sent_whole(managed_run& run, const stream_record& stored, uint64_t done) {
    run.progress(done, 1, stored.fullname);
    run.summary.files = 1;
    run.summary.bytes = done;
    return 0;
  }
};

// ---- C: the cumulative backup partial streams are added to ----

class cumulative_begin final : public kind_handler {
 public:
  std::vector<std::string> engine_flags() const override { return {"freezetimeout", "freezemethod", "backupstate"}; }
  int32_t check(managed_run& run) override {
    (void)run;
    return 0;
  }
  int32_t work(managed_run& run) override {
    local_store& store = run.store();
    backup_record b;
    b.account = run.account();
    b.kind = "cumulative";
    b.ctime = run.now();
    b.snapctime = b.ctime;
    b.workorderid = run.order().get_wid().image().to_std();
    b.run_id = getenv("QKTAR_RUNID") ? getenv("QKTAR_RUNID") : "";
    std::string staging;
    try {
      b.labelnum = store.allocate_label();
      staging = store.make_staging(b.labelnum);
      if (!run.may_commit()) {
        store.discard_staging(staging);
        return EXIT_CANCELED;
      }
      store.commit(staging, b);
    } catch (const store_error& e) {
      if (!staging.empty()) store.discard_staging(staging);
      return run.fail(e.run_status, e.what());
    }
    run.set_snapctime(b.snapctime);
    run.log("cumulative backup " + std::to_string(b.labelnum) + " begun, backup time " + std::to_string(b.snapctime));
    run.summary.type = "qktarbackup";
    run.summary.labelnum = b.labelnum;
    run.summary.backuptime = b.snapctime;
    return 0;
  }
};

}  // namespace

std::unique_ptr<kind_handler> make_backup_stream_handler(run_kind kind) {
  return std::make_unique<backup_stream>(kind);
}
std::unique_ptr<kind_handler> make_restore_stream_handler() { return std::make_unique<restore_stream>(); }
std::unique_ptr<kind_handler> make_cumulative_begin_handler() { return std::make_unique<cumulative_begin>(); }
