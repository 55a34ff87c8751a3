/*
 * Answers browse requests from the local store without changing it. One function rebuilds a
 * server, database and file tree from the flat stream names of a backup and then walks a path down
 * it, another turns the account's usable backups into elements. The account check comes in two
 * forms, one for connection options among the arguments and one for credentials inside the work
 * order, and reports through a status, an account name and a reason.
 */
#include "peers/engine/qktar_browse.h"

#include <strings.h>

#include <algorithm>

#include "base/exitcodes.h"
#include "peers/common/standin_common.h"
#include "peers/engine/qktar_plain.h"
#include "text/entities.h"

namespace {

bool same_nocase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

xml_messagep node(const char* tag, const std::string& name) {
  xml_messagep e(new xml_message(tag));
  e->set("name", name);
  return e;
}

}  // namespace

bool is_system_database(const std::string& name) {
  for (const char* n : {"master", "model", "msdb"})
    if (same_nocase(name, n)) return true;
  return false;
}

std::vector<xml_messagep> browse_contents(const local_store& store, const backup_record& backup,
                                          const std::string& path) {
  // The tree, servers and databases in the order their first stream comes.
  std::vector<xml_messagep> servers;
  // Returns the child with this name, ignoring case, or creates it. A null parent means the root
  // list, so two streams of one server share a single node, which keeps the spelling of the first
  // stream.
  auto child_named = [](const xml_messagep& parent_or_null, std::vector<xml_messagep>& roots, const char* tag,
                        const std::string& name) {
    const std::vector<xml_messagep>& list = parent_or_null.get() ? parent_or_null->children : roots;
    for (const xml_messagep& c : list)
      if (same_nocase(c->get_unescaped("name").to_std(), name)) return c;
    xml_messagep c = node(tag, name);
    if (parent_or_null.get())
      parent_or_null->add_child(c);
    else
      roots.push_back(c);
    return c;
  };
  for (const resolved_stream& s : store.presented(backup)) {
    std::vector<std::string> parts = split_at(xml_unescape(ustring(s.stream.fullname)).to_std(), '/');
    // Only a full server/database/stream name gets a place in the tree: "SRV/db/f-0" gives three
    // parts and is kept, while "SRV/db" or "SRV//f-0" is skipped.
    if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) continue;
    xml_messagep server = child_named(xml_messagep(), servers, "dir", parts[0]);
    xml_messagep database = child_named(server, servers, "dir", parts[1]);
    if (is_system_database(parts[1])) database->set("system", "true");
    child_named(database, servers, "file", parts[2]);
  }

  // The path is unescaped like the stream names above, so both sides compare in the same form.
  // Outer slashes are dropped, which makes "/SRV/db/" equal to "SRV/db".
  std::string wanted = xml_unescape(ustring(path)).to_std();
  while (!wanted.empty() && wanted.front() == '/') wanted.erase(0, 1);
  while (!wanted.empty() && wanted.back() == '/') wanted.pop_back();
  if (wanted.empty()) return servers;
  std::vector<xml_messagep> level = servers;
  for (const std::string& step : split_at(wanted, '/')) {
    auto it = std::find_if(level.begin(), level.end(),
                           [&](const xml_messagep& c) { return same_nocase(c->get_unescaped("name").to_std(), step); });
    if (it == level.end()) return {};
    // A file has no children to list, so the answer is the file node itself.
    if ((*it)->tag == "file") return {*it};
    level = (*it)->children;
  }
  return level;
}

std::vector<xml_messagep> snapup_list(const local_store& store, const std::string& account, int64_t now) {
  std::vector<backup_record> all = store.backups(account);
  std::vector<xml_messagep> out;
  // Walked backwards, so the last backup the store lists comes out first.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!it->visible() || it->expired(now) || it->state != "complete") continue;
    xml_messagep e(new xml_message("snapup"));
    e->set("labelnum", std::to_string(it->labelnum));
    e->set("label", it->label);
    e->set("ctime", standin::local_time_text(it->ctime));
    e->set("kind", it->kind);
    e->set("plugin", std::to_string(it->plugin));
    e->set("account", it->account);
    out.push_back(e);
  }
  return out;
}

int32_t check_browse_account(const local_store& store, const std::vector<parsed_arg>& args, const workorder& order,
                             int64_t now, std::string& account, std::string& why) {
  account.clear();
  // The account the engine was started with: checked as a plain run checks its connection options.
  if (auto path = arg_value(args, "path"); path && !path->empty()) {
    plain_answer access = check_access(store, args, now);
    if (access.run_status != 0) {
      why = access.err;
      while (!why.empty() && why.back() == '\n') why.pop_back();
      // The prefix is 15 characters long. It is cut so that the caller gets the bare reason.
      if (why.rfind("qktar-standin: ", 0) == 0) why.erase(0, 15);
      return access.run_status;
    }
    // In this branch the account is set only after access was granted; on a refusal it stays
    // empty.
    account = *path;
    return 0;
  }
  // The first flag with a value wins, in the order account, acnt, path.
  for (const char* name : {"account", "acnt", "path"})
    if (account.empty()) account = engine_flag(order, name);
  auto record = account.empty() ? std::nullopt : store.account(account);
  if (!record) {
    why = account.empty() ? "the browse engine was given no account, nor does its work order name one"
                          : "unknown account '" + account + "'";
    return EXIT_AUTH_FAIL;
  }
  if (engine_flag(order, "id") != record->id) {
    why = "id does not match account '" + account + "'";
    return EXIT_AUTH_FAIL;
  }
  if (!local_store::password_matches(*record, engine_flag(order, "password"))) {
    why = "password does not match account '" + account + "'";
    return EXIT_AUTH_FAIL;
  }
  return 0;
}
