// View files: the text of a view, reading it back, and writing and removing the three files of a
// backup.
#include "browse/view_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// Writes the bytes to a new file beside the path and moves it there; the path must not exist by
// then (a file that appeared meanwhile is not replaced). A failure removes the new file.
bool write_whole_file(const ustring& path, const ustring& bytes, ustring& error) {
  static std::atomic<uint32_t> serial{0};
  ustring temp;
  int fd = -1;
  // A name of another writer, or one a crashed run left, is passed over.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = format_string_std("%s.%d.%u.tmp", path.c_str(), static_cast<int>(getpid()),
                             serial.fetch_add(1, std::memory_order_relaxed));
    fd = sysio::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = format_string_std("unable to open file '%s' for writing: %s", path.c_str(), errno_text(errno).c_str());
    return false;
  }
  int err = 0;
  const char* data = bytes.c_str();
  const auto size = static_cast<size_t>(bytes.bytelength());
  for (size_t done = 0; done < size;) {
    const ssize_t n = sysio::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && sysio::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    error = format_string_std("unable to append data to file '%s'", path.c_str());
    debug::printf("write_view_file %s: %s", temp.c_str(), errno_text(err).c_str());
  } else if (sysio::rename(temp, path) != 0) {
    err = errno;
    error = format_string_std("unable to move the new file '%s' to '%s': %s", temp.c_str(), path.c_str(),
                              errno_text(err).c_str());
  }
  if (err == 0) return true;
  uwrapper::unlink(temp);
  return false;
}

}  // namespace

ustring view::image() const {
  std::string text = format_string_std("<view version=\"%d\">\n", version_).to_std();
  ustring listing;
  for (const ctl_messagep& message : listings_) {
    message->log_image(listing, "\n");
    text.append(listing.c_str(), static_cast<size_t>(listing.bytelength()));
  }
  text += "</view>";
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

bool write_view_file(const ustring& path, const view& v, ustring& error) {
  if (uwrapper::unlink(path) != 0 && errno != ENOENT) {
    error = format_string_std("unable to remove existing file '%s' in preparation for writing anew: %s", path.c_str(),
                              errno_text(errno).c_str());
    return false;
  }
  return write_whole_file(path, v.image(), error);
}

arglist& views_write_view_files(view_manager& vm, arglist& out, const ustring& folder) {
  out.clear();
  // Writes one view; its file's argument on success.
  auto write = [&out, &folder](const view& v, const char* name, ustring& path, ustring& error) {
    path = filesys::join(folder, name);
    if (!write_view_file(path, v, error)) return false;
    out.add("commentfile", ustring(name) + "=" + path);
    return true;
  };
  ustring path, error;
  if (!vm.plugin_view.empty()) {
    if (write(vm.plugin_view, view_manager::plugin_file, path, error))
      output::msg(output::INFO, "<12548>Plugin view scheduled to be committed with backup");
    else
      output::msg(output::ERROR,
                  "<40005>Failed to write plugin view file to %s: %s.  QVR partial import may be unavailable for this "
                  "backup.",
                  path.c_str(), error.c_str());
  }
  if (!vm.redirect_view.empty()) {
    if (write(vm.redirect_view, view_manager::redirect_file, path, error))
      output::msg(output::INFO, "<12549>Redirect view scheduled to be committed with backup");
    else
      output::msg(output::ERROR, "<40006>Failed to write redirect view to %s: %s.", path.c_str(), error.c_str());
  }
  if (!vm.filelist_view.empty()) {
    if (write(vm.filelist_view, view_manager::filelist_file, path, error))
      output::msg(output::INFO, "File list view scheduled to be committed with backup");
    else
      output::msg(output::ERROR,
                  "<40007>Failed to write file list view to %s: %s.  QVR partial import may be unavailable for this "
                  "backup.",
                  path.c_str(), error.c_str());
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
