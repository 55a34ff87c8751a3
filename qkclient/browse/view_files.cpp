// View files: the text of a view, reading it back, and writing and removing the three files of a
// backup.
#include "browse/view_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "diag/output.h"
#include "file/filesys.h"
#include "platform/sysio.h"
#include "platform/uwrapper.h"
#include "text/format.h"

namespace {

ustring errno_text(int err) { return platerror(err, platerror::SOURCE_RUNTIME).describe(); }

// A new file beside a path, written in order through a buffer and moved to the path once whole. The
// path must not exist by then: a file that appeared there meanwhile is not replaced. A new file
// that was not moved is removed when the writer goes.
class new_file {
 public:
  explicit new_file(const ustring& path) : path_(path) {}
  new_file(const new_file&) = delete;
  new_file& operator=(const new_file&) = delete;
  ~new_file() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.isempty() && !moved_) uwrapper::unlink(temp_);
  }

  // Creates the new file (0600, never through a link, never one that exists); false with errno.
  bool create() {
    static std::atomic<uint32_t> serial{0};
    // A name another writer holds, or one a crashed run left, is passed over.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const ustring name = format_string_std("%s.%d.%u.tmp", path_.c_str(), static_cast<int>(getpid()),
                                             serial.fetch_add(1, std::memory_order_relaxed));
      fd_ = sysio::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        temp_ = name;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  // Appends the bytes; false once a write failed.
  bool write(const char* data, size_t n) {
    if (err_ != 0) return false;
    buffer_.append(data, n);
    return buffer_.size() < kBuffer || flush();
  }

  // Writes what is buffered, flushes the file to the disk, closes it and moves it to the path.
  bool commit(ustring& error) {
    if (err_ == 0) flush();
    if (err_ == 0 && sysio::fsync(fd_) != 0) err_ = errno;
    if (::close(fd_) != 0 && err_ == 0) err_ = errno;
    fd_ = -1;
    if (err_ != 0) {
      error = format_string_std("unable to append data to file '%s'", path_.c_str());
      debug::printf("write_view_file %s: %s", temp_.c_str(), errno_text(err_).c_str());
      return false;
    }
    if (sysio::rename(temp_, path_) != 0) {
      error = format_string_std("unable to move the new file '%s' to '%s': %s", temp_.c_str(), path_.c_str(),
                                errno_text(errno).c_str());
      return false;
    }
    moved_ = true;
    return true;
  }

 private:
  static constexpr size_t kBuffer = 256 * 1024;

  bool flush() {
    for (size_t done = 0; done < buffer_.size();) {
      const ssize_t n = sysio::pwrite(fd_, buffer_.data() + done, buffer_.size() - done, offset_);
      if (n <= 0) {
        err_ = n < 0 ? errno : EIO;
        return false;
      }
      done += static_cast<size_t>(n);
      offset_ += n;
    }
    buffer_.clear();
    return true;
  }

  ustring path_;
  ustring temp_;
  int fd_ = -1;
  int err_ = 0;
  off_t offset_ = 0;
  bool moved_ = false;
  std::string buffer_;
};

}  // namespace

bool view::write_image(const std::function<bool(const char*, size_t)>& sink) const {
  const ustring head = format_string_std("<view version=\"%d\">\n", version_);
  if (!sink(head.c_str(), static_cast<size_t>(head.bytelength()))) return false;
  ustring listing;
  for (const ctl_messagep& message : listings_) {
    message->log_image(listing, "\n");
    if (!sink(listing.c_str(), static_cast<size_t>(listing.bytelength()))) return false;
  }
  static constexpr char kTail[] = "</view>";
  return sink(kTail, sizeof kTail - 1);
}

ustring view::image() const {
  std::string text;
  write_image([&text](const char* data, size_t n) {
    text.append(data, n);
    return true;
  });
  return ustring(text);
}

fileref view::as_file() const {
  fileref file;
  file.from_ustring(image());
  return file;
}

view::view(fileref file) : version_(0) {
  xml_messagep root(new xml_message(std::move(file), true));
  if (!root->is_valid()) {
    output::msg(output::WARNING, "Invalid alternate view of backup provided");
    return;
  }
  const bool browselist = root->tag.equals_nocase("browselist");
  if (!browselist && !root->tag.equals_nocase("view")) {
    output::msg(output::WARNING, "<12546>Invalid alternate view of backup provided");
    return;
  }
  if (!browselist) {
    const int32_t version = root->exists("version") ? root->get_unescaped("version").toint(10) : 0;
    if (version > 1) {
      output::msg(output::WARNING, "<12547>Version provided for alternate backup view is not handled");
      return;
    }
    version_ = version;
  }
  for (const xml_messagep& child : root->children)
    if (child) append_listing(ctl_messagep(new ctl_message(child)));
}

namespace {

// A file written anew in place of the one at the path: the old one removed, the bytes fill gives
// written to a new file beside it, which is moved to the path once whole.
bool write_in_place(const ustring& path, const std::function<void(new_file&)>& fill, ustring& error) {
  if (uwrapper::unlink(path) != 0 && errno != ENOENT) {
    error = format_string_std("unable to remove existing file '%s' in preparation for writing anew: %s", path.c_str(),
                              errno_text(errno).c_str());
    return false;
  }
  new_file out(path);
  if (!out.create()) {
    error = format_string_std("unable to open file '%s' for writing: %s", path.c_str(), errno_text(errno).c_str());
    return false;
  }
  fill(out);
  return out.commit(error);
}

}  // namespace

bool write_view_file(const ustring& path, const view& v, ustring& error) {
  return write_in_place(
      path, [&v](new_file& out) { v.write_image([&out](const char* data, size_t n) { return out.write(data, n); }); },
      error);
}

bool write_whole_file(const ustring& path, const ustring& text, ustring& error) {
  return write_in_place(
      path, [&text](new_file& out) { out.write(text.c_str(), static_cast<size_t>(text.bytelength())); }, error);
}

arglist& views_write_view_files(view_manager& vm, arglist& out, const ustring& folder) {
  // Each view with its file, the message of a file written, and the message (path, cause) of one
  // that could not be.
  const struct {
    const view& v;
    const char* name;
    const char* written;
    const char* failed;
  } files[] = {
      {vm.plugin_view, view_manager::plugin_file, "<12548>Plugin view scheduled to be committed with backup",
       "<40005>Failed to write plugin view file to %s: %s.  QVR partial import may be unavailable for this backup."},
      {vm.redirect_view, view_manager::redirect_file, "<12549>Redirect view scheduled to be committed with backup",
       "<40006>Failed to write redirect view to %s: %s."},
      {vm.filelist_view, view_manager::filelist_file, "File list view scheduled to be committed with backup",
       "<40007>Failed to write file list view to %s: %s.  QVR partial import may be unavailable for this backup."},
  };
  out.clear();
  for (const auto& file : files) {
    if (file.v.empty()) continue;
    const ustring path = filesys::join(folder, file.name);
    ustring error;
    if (write_view_file(path, file.v, error)) {
      output::msg(output::INFO, "%s", file.written);
      out.add("commentfile", ustring(file.name) + "=" + path);
    } else {
      output::msg(output::ERROR, file.failed, path.c_str(), error.c_str());
    }
  }
  vm.written = true;
  vm.folder = folder;
  return out;
}

bool view_manager::cleanup() {
  if (!written) return false;
  return remove_files(folder);
}

bool view_manager::remove_files(const ustring& folder) {
  bool ok = true;
  for (const char* name : {plugin_file, redirect_file, filelist_file}) {
    const ustring path = filesys::join(folder, name);
    const int result = uwrapper::unlink(path);
    if (result == 0) continue;
    const int err = errno;
    debug::printf("view_manager::cleanup unlink of %s returned %d, errno=%d", path.c_str(), result, err);
    if (err != ENOENT) ok = false;
  }
  return ok;
}
