/*
 * Walks the entries of the accumulated view in their order and copies those the merge kind wants
 * into a new view, leaving the input as it was. Names may carry the instance's "\" as "&#x5c;", so
 * the entity is undone before a name is split into server, database and key. Chain references take
 * the opposite way: they are split first and then get the entity, which gives them the spelling of
 * view entries.
 */
#include "sqlplugin/backup/snapview_rework.h"

#include <set>
#include <string>

#include "base/debug.h"
#include "text/stringlist.h"

namespace {

// One entry of the accumulator's view.
struct view_entry {
  bool is_file = true;
  ustring account;
  int32_t labelnum = -1;
  ustring hextime;
  ustring fullname;
  // Read along with the rest, but neither this nor saveas is passed on to the new view.
  bool internal = false;
  ustring saveas;
};

const ustring kEntity("&#x5c;");
const ustring kBackslash("\\");

// The full name of a forced-incremental merge's entry: "\" for the entity, the instance's "\"
// kept and every other turned into "/" (all of them for "(local)\").
ustring unentitied_fullname(const ustring& fullname) {
  ustring name = fullname.replace_all(kEntity, kBackslash);
  // "(local)&#x5c;INST/db/i-3" becomes "(local)/INST/db/i-3", while "SQLSIM&#x5c;INST1/sales/f-0"
  // keeps its "\".
  if (name.substr(0, 8).equals(ustring("(local)\\"))) return name.replace_char('\\', '/');
  const int32_t first = name.find_char(0, '\\');
  if (first < 0) return name;
  const auto cut = static_cast<uint64_t>(first) + 1;
  return name.substr(0, cut) + name.substr(cut).replace_char('\\', '/');
}

upath_sql sql_path(const ustring& text) { return upath_sql(text, 3, ustring("/"), false); }

// The key a stream of a renamed backup is presented under: the new key with the stream's suffix
// (the part of its key from the first "."); empty for a stream of no renamed backup.
ustring renamed_key(const ustring& fullname, const std::vector<std::pair<ustring, ustring>>& renamed) {
  if (renamed.empty()) return ustring();
  // The old names are written with a plain "\", so an entity left in here would keep a named
  // instance from matching.
  const upath_sql stream = sql_path(fullname.replace_all(kEntity, kBackslash));
  const ustring key = stream.element2();
  // "i-7.2" gives base "i-7" and suffix ".2"; with the new key "i-9" the result is "i-9.2".
  const int32_t dot = key.find_char(0, '.');
  const ustring base = dot < 0 ? key : key.substr(0, static_cast<uint64_t>(dot));
  const ustring suffix = dot < 0 ? ustring() : key.substr(static_cast<uint64_t>(dot));
  for (const auto& [old_name, new_key] : renamed) {
    const upath_sql was = sql_path(old_name);
    // Server and database match in any letter case, the key only exactly. The base has no suffix,
    // so the old name must come without one. The first match wins.
    if (was.escaped_image(false).equals_nocase(stream.escaped_image(false)) && was.element2().equals(base))
      return new_key + suffix;
  }
  return ustring();
}

}  // namespace

snapview_xml rework_snapview(const snapview_xml& view, const snapview_rework& how) {
  if (!view.valid()) return snapview_xml();
  const bool taillog = how.kind == snapview_rework::mode::taillog;
  snapview_xml out = snapview_xml::make_view(ustring(), ustring(), ustring(), taillog);
  std::set<std::string> kept;
  const int32_t count = view.file_count();
  for (int32_t i = 0; i < count; ++i) {
    view_entry e;
    view.get_file_entry(i, e.is_file, e.account, e.labelnum, e.hextime, e.fullname, e.internal, e.saveas);
    if (e.fullname.equals(ustring("/"))) continue;
    switch (how.kind) {
      case snapview_rework::mode::ordinary:
        out.add_file(e.is_file, e.account, e.labelnum, e.hextime, e.fullname, renamed_key(e.fullname, how.renamed));
        break;
      case snapview_rework::mode::taillog: {
        if (how.online_recovery_only) {
          e.fullname = e.fullname.replace_char('\\', '/');
          debug::printf("qksql_assist()::make_snapview(): fullname changed to %s", e.fullname.c_str());
          // The entity is undone for the lookup only; the entry is added with it.
          const upath_sql database = sql_path(e.fullname.replace_all(kEntity, kBackslash));
          debug::printf("fullname: %s, database: %s", e.fullname.c_str(), database.element1().c_str());
          // Without a predicate no entry is kept.
          if (!how.online_recovery_target || !how.online_recovery_target(database)) continue;
        }
        // "/" is tested again because the replacement above can turn "\" into it. Unnumbered
        // entries must go before the insert below, or one would displace a later numbered entry of
        // the same name.
        if (e.labelnum < 1 || e.fullname.isempty() || e.fullname.equals(ustring("/"))) continue;
        if (!kept.insert(e.fullname.to_std()).second) continue;
        // Folder entries become file entries here.
        out.add_file(true, e.account, e.labelnum, ustring(), e.fullname, ustring());
        break;
      }
      case snapview_rework::mode::incremental_after_full: {
        // Unlike the tail-log case, repeated names and label number 0 pass through.
        e.fullname = unentitied_fullname(e.fullname);
        debug::printf("qksql_assist()::make_snapview(): fullname changed to %s", e.fullname.c_str());
        const upath_sql target = sql_path(e.fullname);
        debug::printf("snapview target: %s", target.image(ustring("/")).c_str());
        const ustring key = target.element2();
        // full_only has no effect in this pass.
        if (how.first_pass) {
          if (key.contains(ustring("i-"))) out.add_file(true, e.account, e.labelnum, ustring(), e.fullname, ustring());
          break;
        }
        if (!target.key_kind().equals(ustring("i"))) {
          out.add_file(true, e.account, e.labelnum, ustring(), e.fullname, ustring());
        } else if (!how.full_only) {
          const ustring saveas = incremental_saveas(key);
          debug::printf("snapview saveas: %s", saveas.c_str());
          out.add_file(true, e.account, e.labelnum, ustring(), e.fullname, saveas);
        }
        break;
      }
    }
  }
  return out;
}

ustring incremental_saveas(const ustring& key) {
  const int32_t dot = key.find_char(0, '.');
  // Only the first "." cuts: "i-4.stream.3" gives "i-1.stream.3". The kind is not checked, so the
  // caller passes log backup keys only.
  return dot < 0 ? ustring("i-1") : ustring("i-1") + key.substr(static_cast<uint64_t>(dot));
}

bool read_chain_reference(const ustring& reference, int32_t& labelnum, ustring& fullname) {
  const int32_t bar = reference.find_char(0, '|');
  // Rejects a missing "|" as well as an empty number before it.
  if (bar <= 0) return false;
  // Set before the path is checked: "7|SQLSIM/hr" returns false with labelnum already 7, while
  // fullname changes only on success.
  labelnum = reference.substr(0, static_cast<uint64_t>(bar)).toint(10);
  const upath_sql path = sql_path(reference.substr(static_cast<uint64_t>(bar) + 1));
  if (path.get_depth() < 3 || !path.key_complete()) return false;
  fullname = path.escaped_image_with_key(false).replace_all(kBackslash, kEntity);
  return true;
}
