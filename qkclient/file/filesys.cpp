#include "file/filesys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/debug.h"
#include "base/exceptions.h"
#include "file/filecheck.h"
#include "file/filemem.h"
#include "platform/native_path.h"
#include "platform/sysio.h"
#include "platform/uwrapper.h"

namespace filesys {
namespace {

std::mutex preallocation_lock;

// The stat of a path; false when it does not exist (or cannot be reached).
bool stat_of(const ustring& path, struct stat& st) { return uwrapper::stat(path, &st, sizeof st) == 0; }

void copy_data(file& src, file& dst, int64_t length) {
  int64_t source_size = src.maxoff();
  bool dense = false;
  if (length < -1 && source_size < -length) {
    std::lock_guard<std::mutex> hold(preallocation_lock);
    dst.preallocate(-length);
    dense = true;
  } else {
    dst.ftruncate(0);
  }
  dst.lseek(0, SEEK_SET);
  if (source_size == 0 || length == 0) return;
  int64_t todo = length < 0 ? source_size : length;
  cpbuffer buffer;
  if (!buffer.buffer) throw unix_exception(ENOMEM);
  // A copy of a given length may ask for more than the source holds: it ends at the source's end.
  todo = std::min(todo, source_size);
  int64_t offset = 0;
  bool last_skipped = false;
  while (offset < todo) {
    auto want = static_cast<int32_t>(std::min<int64_t>(buffer.length, todo - offset));
    int32_t got = src.pread(want, offset, buffer.buffer);
    // A short read is taken as it comes and the rest is asked for again; only the end of a source
    // that shrank while it was copied ends the loop early, and that copy is not complete.
    if (got <= 0) {
      debug::error("filesys::cp: %s ended at %lld of %lld bytes", src.name().c_str(), static_cast<long long>(offset),
                   static_cast<long long>(todo));
      throw unix_exception(EIO);
    }
    last_skipped = !dense && filebase::allzero(buffer.buffer, got);
    if (!last_skipped) dst.pwrite(buffer.buffer, got, offset);
    offset += got;
  }
  // A skipped last block still gives the target its full length.
  if (last_skipped) {
    FILE_REFUSE(offset != 0, "offset != 0", "filesys");
    char zero = 0;
    dst.pwrite(&zero, 1, offset - 1);
  }
}

void set_times_and_mode(const ustring& source, file& dst, bool keep_times) {
  struct stat st;
  if (!stat_of(source, st)) throw unix_exception(errno);
  std::string native;
  if (!native_path::map(dst.name().c_str(), native, nullptr)) throw unix_exception(ENOENT);
  if (keep_times) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (utimensat(AT_FDCWD, native.c_str(), times, 0) != 0) throw unix_exception(errno);
  }
  if (::chmod(native.c_str(), st.st_mode & 07777) != 0) throw unix_exception(errno);
}

}  // namespace

ustring last_element(const ustring& path) {
  std::string p = path.to_std();
  size_t cut = p.find_last_of("/\\");
  return ustring(cut == std::string::npos ? p : p.substr(cut + 1));
}

ustring join(const ustring& folder, const ustring& name) {
  std::string f = folder.to_std();
  char sep = native_path::is_windows_form(f.c_str()) ? '\\' : '/';
  if (!f.empty() && f.back() != '/' && f.back() != '\\') f += sep;
  return ustring(f + name.to_std());
}

void mv(const ustring& source, const ustring& target) {
  if (source.isempty() || target.isempty()) {
    debug::error("filesys::mv %s %s", source.c_str(), target.c_str());
    throw unix_exception(EPERM);
  }
  ustring to = target;
  struct stat st;
  if (stat_of(target, st) && !S_ISREG(st.st_mode)) {
    if (!S_ISDIR(st.st_mode)) throw unix_exception(EEXIST);
    to = join(target, last_element(source));
  }
  if (sysio::rename(source, to) != 0) throw unix_exception(errno);
}

file cp(const ustring& source, const ustring& target, bool keep_times, int64_t length) {
  file src;
  if (!src.open(source, file::RDONLY)) {
    debug::error("filesys::cp %s %s", source.c_str(), target.c_str());
    throw unix_exception(ENOENT);
  }
  if (!src.isreg()) throw unix_exception(EPERM);
  // A file copied onto itself would be emptied before it is read.
  struct stat source_st;
  if (!stat_of(source, source_st)) throw unix_exception(errno);
  auto same_as_source = [&](const ustring& path) {
    struct stat other;
    if (!stat_of(path, other) || other.st_dev != source_st.st_dev || other.st_ino != source_st.st_ino) return;
    debug::error("filesys::cp %s %s: the same file", source.c_str(), path.c_str());
    throw unix_exception(EINVAL);
  };
  file dst;
  ustring to = target;
  bool created = false;
  struct stat st;
  if (stat_of(target, st)) {
    if (S_ISDIR(st.st_mode)) {
      to = join(target, last_element(source));
      same_as_source(to);
      created = !stat_of(to, st);
      if (!dst.create(to, file::WRONLY, 0644)) throw unix_exception(ENOENT);
    } else {
      same_as_source(target);
      if (!S_ISREG(st.st_mode) || !dst.open(target, file::WRONLY)) throw unix_exception(ENOENT);
    }
  } else {
    if (!dst.create(target, file::WRONLY, 0644)) throw unix_exception(EPERM);
    created = true;
  }
  try {
    copy_data(src, dst, length);
    set_times_and_mode(source, dst, keep_times);
  } catch (...) {
    // A half-written copy must not look complete.
    if (created) {
      dst.close();
      uwrapper::unlink(to);
    } else {
      try {
        dst.ftruncate(0);
      } catch (const unix_exception&) {
      }
    }
    throw;
  }
  return dst;
}

void unlink(const ustring& path) {
  if (uwrapper::unlink(path) < 0) throw unix_exception(errno);
}

void mkdir(const ustring& path) {
  if (uwrapper::mkdir(path) < 0) throw unix_exception(errno);
}

void rm(const ustring& path, bool force, bool quiet) {
  if (uwrapper::unlink(path) == 0) return;
  struct stat st;
  if (force && stat_of(path, st) && !S_ISDIR(st.st_mode)) {
    // The owner may delete a file it cannot write; the mode is opened as the Part's platform does.
    if (uwrapper::chmod(path, static_cast<int>((st.st_mode & 07777) | S_IWUSR)) == 0 && uwrapper::unlink(path) == 0)
      return;
  }
  try {
    list_folder(path);
  } catch (const unix_exception& e) {
    if (!((force && e.error() == ENOENT) || quiet)) throw;
  }
  if (uwrapper::rmdir(path) < 0) throw unix_exception(errno);
}

std::vector<ustring> list_folder(const ustring& folder) {
  std::string native;
  std::string why;
  if (!native_path::map(folder.c_str(), native, &why)) throw unix_exception(ENOENT);
  DIR* dir = opendir(native.c_str());
  if (!dir) throw unix_exception(errno);
  std::vector<ustring> names;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(dir);
  return names;
}

void flushall() { fflush(nullptr); }

}  // namespace filesys
