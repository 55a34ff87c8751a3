/*
 * Gathers the servers, targets and files of one merged backup into listings for three browse
 * views. select is a stateless choice made per target; add_server yields the index under which
 * add_target files its entries. A target's own listings go into the views at once, while the
 * server and root listings keep growing in members until finish hands them over, so finish has to
 * come after the last target.
 */
#include "browse/backup_views.h"

#include "base/debug.h"
#include "text/format.h"

namespace {

constexpr int32_t kDatabaseFormat = listing_format::sql;
constexpr int32_t kItemFormat = listing_format::sqlitem;
constexpr int32_t kSizedFormat = listing_format::sized_item;

}  // namespace

backup_views::coverage backup_views::select(bool merge, bool forced_incremental, bool full_only,
                                            const ustring& key_kind, bool task_forced, bool& renumber) {
  renumber = false;
  const bool full = key_kind == "f";
  // In an extended document only a full backup under forced_incremental is passed over; "d" and
  // "i" keys are shown and keep their numbers, as renumber stays false.
  if (merge) return full && forced_incremental ? coverage::passed_over : coverage::shown;
  if (!full && forced_incremental && full_only) return coverage::passed_over;
  if (key_kind == "i") {
    renumber = true;
    return coverage::shown;
  }
  // A full key with task_forced set gives metadata_only outside the full_only pass; within that
  // pass the same key is shown.
  return full && task_forced && !full_only ? coverage::metadata_only : coverage::shown;
}

backup_views::backup_views()
    : servers_(32, false),
      plugin_root_(kItemFormat, ustring()),
      redirect_root_(kItemFormat, ustring()),
      filelist_root_(kSizedFormat, ustring()) {
  views_add_item_int(system_info_, ".system_info/", 0);
  pathelem nameless;
  views_add_item_int(nameless, ustring(), 0);
  filelist_root_.add_entry(nameless);
}

backup_views::~backup_views() = default;

int32_t backup_views::add_server(const ustring& server) {
  int32_t index = 0;
  if (servers_.lookup(server, index)) return index;
  // The three deques grow together, so their size before insertion is the new server's index in
  // each: the first server gets 0, the second 1.
  index = static_cast<int32_t>(plugin_servers_.size());
  servers_.set(server, index);
  plugin_servers_.emplace_back(kDatabaseFormat, server);
  pathelem directory;
  views_add_item_6(directory, true, server, ustring(), ustring(), ustring(), ustring());
  plugin_root_.add_entry(directory);
  redirect_servers_.emplace_back(kItemFormat, server);
  filelist_servers_.emplace_back(kSizedFormat, server);
  return index;
}

void backup_views::add_target(int32_t server, const target& t) {
  const auto at = static_cast<size_t>(server);
  pathelem database;
  views_add_item_4(database, t.database, t.key, t.backup_time,
                   format_string_std("%llu", static_cast<unsigned long long>(t.size)));
  plugin_servers_[at].add_entry(database);
  filelist_servers_[at].add_entry(system_info_);

  add_to_smartbrowse_hierarchy(t, redirect_servers_[at]);

  nsViews::viewpath sized(kSizedFormat, t.image);
  pathelem whole;
  views_add_item_int(whole, t.image + "/", static_cast<int64_t>(t.size));
  filelist_servers_[at].add_entry(whole);
  sized.add_entry(whole);
  sized.add_entry(system_info_);
  views.filelist_view.addListing(sized);
  ++shown_;
}

void backup_views::add_to_smartbrowse_hierarchy(const target& t, nsViews::viewpath& redirect_server) {
  nsViews::viewpath by_full_name(kItemFormat, t.image);
  nsViews::viewpath by_logical_name(kItemFormat, t.image);
  auto add_file = [&](const file& f, const ustring& group) {
    const ustring full = t.image + "/" + f.logical_name;
    const ustring physical = f.physical_path.image("\\");
    // For the image C:\data\a.mdf the last backslash is at 7, which gives the folder C:\data;
    // without a backslash the folder stays empty.
    const int32_t last = physical.rfind_char('\\');
    const ustring folder = last < 0 ? ustring() : physical.substr(0, static_cast<uint64_t>(last));
    const ustring name = f.physical_path.stripdir();
    pathelem a, b;
    views_add_item_6(a, false, full, f.type, group, folder, name);
    // Entry a carries the full name and goes into four redirect listings; b carries the logical
    // name alone and goes only into the target's plug-in listing.
    views_add_item_6(b, false, f.logical_name, f.type, group, folder, name);
    by_full_name.add_entry(a);
    by_logical_name.add_entry(b);
    nsViews::viewpath own(kItemFormat, full);
    own.add_entry(a);
    views.redirect_view.addListing(own);
    redirect_root_.add_entry(a);
    redirect_server.add_entry(a);
  };
  for (const file_group& group : t.groups)
    for (const file& f : group.files) add_file(f, group.name);
  for (const file& f : t.files) add_file(f, ustring());
  debug::printf("Adding '%s' to browse hierarhy", t.image.c_str());
  views.redirect_view.addListing(by_full_name);
  views.plugin_view.addListing(by_logical_name);
}

void backup_views::finish() {
  // A repeated call returns here, so the server and root listings are handed over once.
  if (finished_) return;
  finished_ = true;
  for (size_t i = 0; i < plugin_servers_.size(); ++i) {
    views.plugin_view.addListing(plugin_servers_[i]);
    views.redirect_view.addListing(redirect_servers_[i]);
    views.filelist_view.addListing(filelist_servers_[i]);
  }
  views.plugin_view.addListing(plugin_root_);
  views.redirect_view.addListing(redirect_root_);
  views.filelist_view.addListing(filelist_root_);
}
