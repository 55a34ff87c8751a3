#include "peers/engine/qktar_merge.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/exitcodes.h"
#include "platform/native_path.h"
#include "peers/common/standin_common.h"
#include "text/entities.h"
#include "xml/snapview_xml.h"

namespace {

// A comment file larger than this is not a comment file.
constexpr off_t MAX_COMMENT_BYTES = 64 << 20;

std::string lower_unescaped(const std::string& name) {
  std::string s = xml_unescape(ustring(name)).to_std();
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The entries a view entry stands for, each resolved to the backup that holds its stream (so the
// view a merge stores never names a view), with the size of each stream: a file entry itself, a
// dir entry every stream the backup presents below that name. Empty when it does not resolve.
std::vector<std::pair<view_entry, uint64_t>> expand_entry(const local_store& store, bool is_file, const view_entry& e) {
  std::vector<std::pair<view_entry, uint64_t>> out;
  if (is_file) {
    if (auto r = store.resolve(e))
      out.emplace_back(local_store::direct_entry(local_store::presented_name(e), *r), r->stream.size);
    return out;
  }
  auto b = store.backup(e.acnt, e.labelnum);
  if (!b || b->state != "complete") return out;
  std::string prefix = lower_unescaped(e.fullname);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  for (const resolved_stream& s : store.presented(*b))
    if (lower_unescaped(s.stream.fullname).rfind(prefix, 0) == 0)
      out.emplace_back(local_store::direct_entry(s.stream.fullname, s), s.stream.size);
  return out;
}

// The staging folder, removed unless it became the backup.
struct merge_staging {
  std::string folder;
  bool committed = false;
  ~merge_staging() {
    if (!committed && !folder.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  }
};

int32_t write_status() { return errno == ENOSPC || errno == EDQUOT ? EXIT_DISKFULL : EXIT_MISC; }

}  // namespace

const char* comment_file_name(const std::string& flag_name) {
  if (flag_name == "sqlmeta" || flag_name == "sqlmeta.xml") return "sqlmeta.xml";
  for (const char* n : {"view-redirect.xml", "view-plugin.xml", "view-filelist.xml"})
    if (flag_name == n) return n;
  return nullptr;
}

kind_outcome run_merge(const kind_request& r, data_path& dp) {
  kind_outcome out;
  out.session_type = "qktarmerge";
  out.snapview_stat = true;
  workorderp order(new workorder(r.work_order));
  local_store& store = *r.store;

  // The view and its entries.
  xml_messagep list = order->get_section(workorder::section_type::targetlist);
  snapview_xml view(list.get() ? list->find_child("view") : xml_messagep());
  if (!view.valid() || view.file_count() <= 0)
    return out.fail(EXIT_TARGETLIST, "the merge's target list holds no view, or an empty one");
  std::string account = r.account;
  std::vector<view_entry> entries;
  for (int32_t i = 0; i < view.file_count(); ++i) {
    bool is_file = true, internal = false;
    ustring acnt, hextime, fullname, saveas;
    int32_t labelnum = -1;
    if (!view.get_file_entry(i, is_file, acnt, labelnum, hextime, fullname, internal, saveas) || labelnum <= 0)
      return out.fail(EXIT_TARGETLIST,
                      "view entry " + std::to_string(i + 1) + " lacks its account, label number or name");
    view_entry e{acnt.to_std(), static_cast<uint64_t>(labelnum), fullname.to_std(), saveas.to_std()};
    const std::string where = e.acnt + "/" + std::to_string(e.labelnum) + "/" + e.fullname;
    if (account.empty()) account = e.acnt;
    if (e.acnt != account)
      return out.fail(EXIT_TARGETLIST, "view entry " + where + " refers to another account than '" + account + "'");
    auto resolved = expand_entry(store, is_file, e);
    if (resolved.empty())
      return out.fail(EXIT_TARGETLIST, "view entry " + where + " does not resolve to a stored stream");
    for (const auto& [entry, size] : resolved) {
      entries.push_back(entry);
      out.bytes += size;
      ++out.files;
    }
  }

  // The new backup's record.
  backup_record b;
  b.account = account;
  b.kind = "view";
  b.label = engine_flag(*order, "label");
  b.ctime = b.snapctime = r.now;
  if (std::string days = engine_flag(*order, "expires"); !days.empty()) {
    int64_t d = std::strtoll(days.c_str(), nullptr, 10);
    b.expires = d > 0 ? r.now + d * 86400 : 0;
  } else if (auto a = store.account(account); a && a->retention_days > 0) {
    b.expires = r.now + int64_t{a->retention_days} * 86400;
  }
  if (std::string pid = r.work_order->get_unescaped("pidnum").to_std(); !pid.empty()) b.plugin = std::atoi(pid.c_str());
  b.workorderid = r.work_order->get_unescaped("wid").to_std();
  b.backup_type = r.backup_type;
  b.run_id = r.run_id;
  b.view = entries;

  try {
    b.labelnum = store.allocate_label();
    merge_staging staging{store.make_staging(b.labelnum)};
    // Comment files: an unknown one is a warning; one the merge keeps must be there and readable,
    // or the backup would be stored without what a restore reads of it (exit EXIT_MISC).
    const std::string comments = staging.folder + "/comments";
    if (mkdir(comments.c_str(), 0700) != 0)
      return out.fail(write_status(), "cannot create " + comments + ": " + strerror(errno));
    for (const std::string& value : engine_flag_values(*order, "commentfile")) {
      size_t eq = value.find('=');
      std::string name = value.substr(0, eq), path = eq == std::string::npos ? "" : value.substr(eq + 1);
      const char* stored = comment_file_name(name);
      std::string native, why;
      struct stat st {};
      if (!stored) {
        out.warnings.push_back("comment file '" + name + "' is not one the merge keeps");
      } else if (path.empty() || !native_path::map(path.c_str(), native, &why)) {
        return out.fail(EXIT_MISC,
                        "comment file " + name + ": path '" + path + "' " + (why.empty() ? "is empty" : why));
      } else if (stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_COMMENT_BYTES) {
        return out.fail(EXIT_MISC, "comment file " + name + " at " + native + " is missing or not a regular file");
      } else if (auto text = standin::read_file(native); !text) {
        return out.fail(EXIT_MISC, "comment file " + name + " at " + native + " cannot be read: " + strerror(errno));
      } else if (!standin::write_file_atomically(comments + "/" + stored, *text)) {
        return out.fail(write_status(), std::string("cannot store comment file ") + stored + ": " + strerror(errno));
      }
    }
    if (!r.work_order_image.empty() &&
        !standin::write_file_atomically(staging.folder + "/workorder.xml", r.work_order_image))
      return out.fail(write_status(), std::string("cannot store the work order: ") + strerror(errno));
    // The last moment a fault or a cancel can stop the merge: nothing is committed after it.
    if (int32_t stop = dp.advance(0, "/"); stop != 0) return out.fail(stop, "merge stopped before its commit");
    if (dp.cancelled()) return out.fail(EXIT_CANCELED, "merge cancelled before its commit");
    store.commit(staging.folder, b);
    staging.committed = true;
  } catch (const store_error& e) {
    return out.fail(e.run_status, e.what());
  }
  out.about(b);
  return out;
}
