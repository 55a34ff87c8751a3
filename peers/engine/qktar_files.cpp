/*
 * Restores streams of one stored backup as plain .bak files under a target folder. The work
 * order's flags are checked first, then the target is mapped to a native path and each requested
 * stream is matched to a stored one and given a file path; only then are folders and files
 * created. Each stream is written to a part file beside its destination, synced and renamed into
 * place, so an unfinished restore does not show under the final name. Files finished before a
 * later stream fails stay on disk.
 */
#include "peers/engine/qktar_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/exitcodes.h"
#include "path/upath.h"
#include "platform/native_path.h"
#include "text/entities.h"

namespace {

int32_t io_status(int e) { return e == ENOSPC || e == EDQUOT ? EXIT_DISKFULL : EXIT_MISC; }

// Makes the folder when missing; refuses one that is a symbolic link or not a folder, so a link
// planted below the target cannot lead the restore elsewhere.
bool ensure_folder(const std::string& path, std::string& why, int32_t& status) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    why = path + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a folder");
    status = EXIT_MISC;
    return false;
  }
  // One level is made per call, so callers must go from the top down. When lstat failed for a
  // reason other than ENOENT, mkdir is skipped and the message below reports that lstat error.
  if (errno == ENOENT && mkdir(path.c_str(), 0700) == 0) return true;
  why = "cannot create " + path + ": " + strerror(errno);
  status = io_status(errno);
  return false;
}

// The target root, made with its missing parents (the target folder itself is the work order's).
bool ensure_root(const std::string& root, std::string& why, int32_t& status) {
  // A relative root is built up from the current folder: "a/b" gives "./a", then "./a/b". The root
  // must not be empty, which the caller has checked.
  std::string at = root[0] == '/' ? "" : ".";
  for (const std::string& e : split_at(root, '/')) {
    if (e.empty()) continue;
    at += "/" + e;
    struct stat st {};
    // Unlike ensure_folder, stat follows links, so a root that passes through a symbolic link to a
    // folder is accepted.
    if (stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      why = "cannot create target folder " + at + ": " + strerror(errno);
      status = io_status(errno);
      return false;
    }
  }
  return true;
}

// Drive mappings for Windows-form targets: QKTAR_DRIVES="C=/folder;\\server\share=/folder2".
void apply_drive_environment() {
  const char* v = getenv("QKTAR_DRIVES");
  if (!v) return;
  for (const std::string& entry : split_at(v, ';')) {
    // Splits at the first '=', so the folder part may itself contain one. Entries without '=' or
    // with nothing before it are skipped.
    size_t eq = entry.find('=');
    if (eq != std::string::npos && eq > 0)
      native_path::set_drive(ustring(entry.substr(0, eq)), ustring(entry.substr(eq + 1)));
  }
}

// Removes the part file it names unless released.
struct part_file {
  std::string path;
  // Negative means no open descriptor, so the destructor closes nothing.
  int fd = -1;
  ~part_file() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
};

}  // namespace

// Turns a stream name into its file path: with root "/r", "srv\inst/db/key" becomes
// "/r/srv/inst/db/key.bak". Unescaping comes before the split, so an escaped slash also counts as
// a separator and can make the count of parts wrong. Returns nullopt with why set on refusal.
std::optional<std::string> restore_file_path(const std::string& root, const std::string& stream_name,
                                             std::string& why) {
  std::vector<std::string> parts = split_at(xml_unescape(ustring(stream_name)).to_std(), '/');
  if (parts.size() != 3) {
    why = "stream name '" + stream_name + "' is not server/database/key";
    return std::nullopt;
  }
  std::vector<std::string> elements = split_at(parts[0], '\\');
  elements.push_back(parts[1]);
  elements.push_back(parts[2] + ".bak");
  const upath confine(ustring("/target"), 1, true);
  std::string path = root;
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (const std::string& e : elements) {
    upath joined;
    ustring reason;
    // The joined path must also end in exactly the element given, so one that the join changes or
    // splits is refused even when no reason is reported.
    if (!confine.append_confined(ustring(e), joined, &reason) || joined.stripdir() != ustring(e)) {
      why = "element '" + e + "' of stream " + stream_name +
            " cannot be joined below the target: " + (reason.isempty() ? std::string("not one name") : reason.to_std());
      return std::nullopt;
    }
    path += "/" + e;
  }
  return path;
}

kind_outcome run_restore_files(const kind_request& r, data_path& dp) {
  kind_outcome out;
  out.session_type = "qktarfiles";
  workorderp order(new workorder(r.work_order));
  std::string why;
  int32_t status = 0;

  const std::string target = engine_flag(*order, "target");
  if (target.empty()) return out.fail(EXIT_TARGETLIST, "the restore to files names no target folder");
  if (!flag_is_true(engine_flag(*order, "preservepaths")))
    return out.fail(EXIT_BAD_FLAGS, "the restore to files needs preservepaths=true");
  const bool overwrite = engine_flag(*order, "overwrite") == "always";
  // Must run before the map call below, which may need these drives to resolve the target.
  apply_drive_environment();
  std::string root;
  if (!native_path::map(target.c_str(), root, &why) || root.empty())
    return out.fail(EXIT_TARGETLIST, "target folder '" + target + "': " + (why.empty() ? "no native path" : why));

  auto b = named_backup(*r.store, r.account, *order, r.now, why);
  if (!b) return out.fail(EXIT_NO_ARCHIVES, why);
  out.about(*b);
  auto names = target_names(*order);
  if (!names || names->empty()) return out.fail(EXIT_TARGETLIST, "the restore to files lists no stream");

  // Every stream is found and placed before anything is written.
  struct job {
    resolved_stream stream;
    std::string file;
  };
  std::vector<job> jobs;
  std::vector<resolved_stream> held = r.store->presented(*b);
  for (const std::string& name : *names) {
    auto it = std::find_if(held.begin(), held.end(),
                           [&](const resolved_stream& s) { return local_store::same_stream(s.stream.fullname, name); });
    if (it == held.end())
      return out.fail(EXIT_NO_ARCHIVES, "stream " + name + " is not in backup " + std::to_string(b->labelnum));
    // The path comes from the stored stream's own name, not from the spelling in the work order.
    auto file = restore_file_path(root, it->stream.fullname, why);
    if (!file) return out.fail(EXIT_TARGETLIST, why);
    jobs.push_back({*it, *file});
  }
  if (!ensure_root(root, why, status)) return out.fail(status, why);
  // Trimmed the same way as in restore_file_path, so that cutting base.size() + 1 characters
  // leaves the relative part: "/r/" and "/r/srv/db/key.bak" give "srv/db/key.bak".
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();

  for (const job& j : jobs) {
    // The folders between the root and the file.
    std::vector<std::string> below = split_at(j.file.substr(base.size() + 1), '/');
    std::string at = base;
    // Stops before the last element, which is the file name.
    for (size_t i = 0; i + 1 < below.size(); ++i) {
      at += "/" + below[i];
      if (!ensure_folder(at, why, status)) return out.fail(status, why);
    }
    struct stat st {};
    // lstat makes even a dangling link count as an existing file.
    if (!overwrite && lstat(j.file.c_str(), &st) == 0)
      return out.fail(EXIT_MISC, j.file + " exists and overwrite is not 'always'");
    part_file part{j.file + ".qktar-part"};
    // Clears a part file left by an earlier run, which would make the O_EXCL open fail.
    unlink(part.path.c_str());
    part.fd = open(part.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (part.fd < 0) return out.fail(io_status(errno), "cannot create " + part.path + ": " + strerror(errno));
    std::string write_why;
    // Receives the stream's data in pieces. A nonzero return is the exit status, and write_why
    // keeps the write error so it is reported in preference to the reader's reason.
    auto sink = [&](const char* data, size_t size) -> int32_t {
      if (dp.disk_full_within(size)) {
        write_why = "cannot write " + part.path + ": " + strerror(ENOSPC) + " (fault plan)";
        return EXIT_DISKFULL;
      }
      // write may take fewer bytes than asked, so the loop continues from done; an interrupted
      // call is repeated.
      for (size_t done = 0; done < size;) {
        ssize_t n = write(part.fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // A return of zero sets no errno, so EIO stands in for it.
          int e = n < 0 ? errno : EIO;
          write_why = "cannot write " + part.path + ": " + strerror(e);
          return io_status(e);
        }
        done += static_cast<size_t>(n);
      }
      return 0;
    };
    status = read_stored_stream(*r.store, j.stream, dp, sink, why);
    if (status != 0) return out.fail(status, write_why.empty() ? why : write_why);
    // Syncing before the rename keeps the final name from pointing at data that has not been
    // flushed.
    if (fsync(part.fd) != 0) return out.fail(io_status(errno), "cannot sync " + part.path + ": " + strerror(errno));
    close(part.fd);
    // Keeps the destructor from closing a descriptor number that may since have been reused.
    part.fd = -1;
    // Last chance to cancel this file: returning here removes the part and leaves any existing
    // destination untouched.
    if (dp.cancelled()) return out.fail(EXIT_CANCELED, "restore to files cancelled");
    if (rename(part.path.c_str(), j.file.c_str()) != 0)
      return out.fail(io_status(errno), "cannot rename " + part.path + " to " + j.file + ": " + strerror(errno));
    // Releases the part file, since the rename has already moved it to its final name.
    part.path.clear();
  }
  out.files = dp.files();
  out.bytes = dp.bytes();
  return out;
}
