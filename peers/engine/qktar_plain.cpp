/*
 * Answers one question about an account's stored backups with a run status, the output text and an
 * error line. Each query first passes check_access; the run kind then selects the stored SQL
 * metadata, the backups of a target in a window, the backups of a label, or the file listing of
 * one backup. The store is only read, and the caller supplies the current time, so expiry and
 * ticket validity are judged by one clock. A query that finds no backup fails with
 * EXIT_NO_ARCHIVES, whereas a backup without stored metadata is an empty success.
 */
#include "peers/engine/qktar_plain.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>

#include "base/exitcodes.h"
#include "net/securesessionticket.h"
#include "peers/common/standin_common.h"
#include "text/entities.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

namespace {

// The output is left empty, so a failed query never prints part of an answer.
plain_answer fail(int32_t status, const std::string& line) { return {status, "", "qktar-standin: " + line + "\n"}; }

std::string value_of(const std::vector<parsed_arg>& args, const char* name) { return arg_value(args, name).value_or(""); }

// "@" and an even count of hex digits and "@" spell bytes (the flag grammar's hex form).
std::string decode_hex_form(const std::string& v) {
  // "@4869@" becomes "Hi", and "@@" an empty string. An odd number of digits makes the length odd,
  // and such a value is returned as it was given.
  if (v.size() < 2 || v.front() != '@' || v.back() != '@' || v.size() % 2 != 0) return v;
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); i += 2) {
    auto nib = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    int hi = nib(v[i]), lo = nib(v[i + 1]);
    // One character that is not a hex digit makes the whole value literal; nothing is returned
    // half decoded.
    if (hi < 0 || lo < 0) return v;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The sizes are compared first because strncasecmp looks at only a.size() characters: without that
// test "ab" would equal "abc".
bool equal(const std::string& a, const std::string& b, bool case_sensitive) {
  return case_sensitive ? a == b : a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Empty pieces are kept, so "a//b" gives three parts and an empty string gives one. Callers can
// therefore rely on a part's position.
std::vector<std::string> split_slash(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t slash = s.find('/', at);
    out.push_back(s.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) return out;
    at = slash + 1;
  }
}

xml_messagep backup_element(const backup_record& b) {
  xml_messagep m(new xml_message("backup"));
  m->set("labelnum", std::to_string(b.labelnum));
  m->set("plugin", std::to_string(b.plugin));
  m->set("label", b.label);
  m->set("ctime", standin::local_time_text(b.ctime));
  m->set("kind", b.kind);
  m->set("account", b.account);
  return m;
}

// Called once the children are in place, because the count is known only then.
std::string with_count(xml_messagep root, size_t count) {
  root->set("count", std::to_string(count));
  return root->write_to_string().to_std();
}

// The backup a labelnum or label names in the account: by label only visible, unexpired ones,
// the newest first.
std::optional<backup_record> lookup(const local_store& store, const std::string& account,
                                    const std::vector<parsed_arg>& args, int64_t now) {
  // A label number wins over a label and is not filtered: a hidden, expired or incomplete backup
  // can come back, and run_plain relies on that to explain a hidden partial.
  if (auto n = arg_value(args, "labelnum")) return store.backup(account, std::strtoull(n->c_str(), nullptr, 10));
  if (auto l = arg_value(args, "label")) {
    std::string label = decode_hex_form(*l);
    auto all = store.backups(account);
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->visible() && !it->expired(now) && it->state == "complete" && it->label == label) return *it;
  }
  return std::nullopt;
}

}  // namespace

// Escaped and plain spellings of a name compare equal after this, so "a&amp;b" and "a&b" give the
// same key.
std::string logical_key(const std::string& name) {
  return xml_unescape(ustring(name)).to_std();
}

// The first two parts are compared without regard to case, and only the third follows
// case_sensitive. A two-part target takes every stream below it: "srv/db" matches "SRV/DB/f-0.2".
bool stream_matches_target(const std::string& stream, const std::string& target, bool case_sensitive) {
  std::vector<std::string> s = split_slash(logical_key(stream));
  std::vector<std::string> t = split_slash(logical_key(target));
  if (s.size() < 3 || t.size() < 2 || t.size() > 3) return false;
  if (!equal(s[0], t[0], false) || !equal(s[1], t[1], false)) return false;
  if (t.size() == 2) return true;
  // The key matches with or without a suffix: "f-0" names "f-0" and "f-0.2".
  std::string key = s[2];
  if (equal(key, t[2], case_sensitive)) return true;
  // The key is cut at its first dot, and only the stream's key is cut. Target "f-0" thus matches
  // "f-0.2", but target "f-0.2" matches neither "f-0" nor "f-0.3".
  size_t dot = key.find('.');
  return dot != std::string::npos && equal(key.substr(0, dot), t[2], case_sensitive);
}

// Account, id and password are checked before the ticket. Failures of the first three give
// EXIT_AUTH_FAIL, those of the ticket EXIT_INVALIDTICKET.
plain_answer check_access(const local_store& store, const std::vector<parsed_arg>& args, int64_t now) {
  std::string name = value_of(args, "path");
  auto account = store.account(name);
  if (!account) return fail(EXIT_AUTH_FAIL, "unknown account '" + name + "'");
  if (value_of(args, "id") != account->id) return fail(EXIT_AUTH_FAIL, "id does not match account '" + name + "'");
  auto ap = arg_value(args, "ap");
  if (!ap || !local_store::password_matches(*account, *ap))
    return fail(EXIT_AUTH_FAIL, "password does not match account '" + name + "'");
  auto ticket = arg_value(args, "sessionticket");
  // A ticket that is given is checked even if the account does not require one; an empty one
  // counts as absent.
  if (ticket && !ticket->empty()) {
    if ((*ticket)[0] != '@') return fail(EXIT_INVALIDTICKET, "session ticket is not in its '@' Base64 form");
    ustring text = ustring(ticket->substr(1)).base64_decode_bytes();
    securesessionticket st(text);
    if (!st.complete()) return fail(EXIT_INVALIDTICKET, "session ticket is incomplete");
    // Both ends are inclusive: a ticket valid from 100 to 200 is accepted at 200 and refused at
    // 201.
    if (now < st.valid_from() || now > st.valid_until())
      return fail(EXIT_INVALIDTICKET, "session ticket is outside its validity window");
  } else if (account->require_ticket) {
    return fail(EXIT_INVALIDTICKET, "account '" + name + "' requires a session ticket");
  }
  return {};
}

plain_answer run_plain(const local_store& store, run_kind kind, const std::vector<parsed_arg>& args, int64_t now) {
  plain_answer access = check_access(store, args, now);
  if (access.run_status != 0) return access;
  const std::string account = value_of(args, "path");

  if (kind == run_kind::P1) {
    auto b = lookup(store, account, args, now);
    if (!b) return fail(EXIT_NO_ARCHIVES, "no backup with label number " + value_of(args, "labelnum"));
    // A hidden partial is a part of the view its run made, which is the backup a restore names.
    if (b->kind == "partial" && b->hidden) {
      std::string why = "backup " + std::to_string(b->labelnum) + " is a partial backup, no backup a restore names";
      // Looks for a view with an entry from this partial so the error can name the backup to
      // restore. If view 15 holds an entry from partial 12, the line says to restore backup 15; if
      // no view does, the general reason stands.
      for (const backup_record& view : store.backups(account)) {
        if (view.kind != "view") continue;
        const bool holds = std::any_of(view.view.begin(), view.view.end(),
                                       [&](const view_entry& e) { return e.labelnum == b->labelnum; });
        if (!holds) continue;
        why = "backup " + std::to_string(b->labelnum) + " is a partial backup of backup " +
              std::to_string(view.labelnum) + ": restore backup " + std::to_string(view.labelnum);
        break;
      }
      return fail(EXIT_NO_ARCHIVES, why);
    }
    // This is where a merge puts the comment file it was given as sqlmeta.
    auto text = standin::read_file(store.backup_folder(account, b->labelnum) + "/comments/sqlmeta.xml");
    return {0, text.value_or(""), ""};  // none stored: empty output, success
  }

  if (kind == run_kind::P2) {
    std::string target;
    for (const parsed_arg& a : args)
      if (a.bare_word()) target = a.value;
    // Matching is case-sensitive unless the flag is exactly "false".
    bool case_sensitive = value_of(args, "case_sensitive") != "false";
    // A bound that is absent or does not parse becomes 0, which leaves that side of the window
    // open.
    int64_t after = standin::parse_local_time(value_of(args, "after")).value_or(0);
    int64_t before = standin::parse_local_time(value_of(args, "before")).value_or(0);
    // An absent count reads as 0, meaning no limit.
    size_t count = std::strtoull(value_of(args, "count").c_str(), nullptr, 10);
    std::vector<backup_record> hits;
    for (const backup_record& b : store.backups(account)) {
      if (!b.visible() || b.expired(now) || b.state != "complete") continue;
      if (after != 0 && b.ctime < after) continue;
      // The lower bound is inclusive and the upper one is not, so a backup made exactly where two
      // adjoining windows meet is listed in just one.
      if (before != 0 && b.ctime >= before) continue;
      auto streams = store.presented(b);
      if (std::any_of(streams.begin(), streams.end(), [&](const resolved_stream& s) {
            return stream_matches_target(s.stream.fullname, target, case_sensitive);
          }))
        hits.push_back(b);
    }
    if (hits.empty()) return fail(EXIT_NO_ARCHIVES, "no backup of '" + target + "' in the window");
    // Newest first: by creation time, then label number.
    std::sort(hits.begin(), hits.end(), [](const backup_record& x, const backup_record& y) {
      return x.ctime != y.ctime ? x.ctime > y.ctime : x.labelnum > y.labelnum;
    });
    // Must follow the sort: with five hits and a count of 2, the two newest remain.
    if (count != 0 && hits.size() > count) hits.resize(count);
    xml_messagep root(new xml_message("history"));
    for (const backup_record& b : hits) root->add_child(backup_element(b));
    size_t found = hits.size();
    return {0, with_count(root, found), ""};
  }

  if (kind == run_kind::P3) {
    std::string label = decode_hex_form(value_of(args, "label"));
    auto all = store.backups(account);
    xml_messagep root(new xml_message("backups"));
    size_t found = 0;
    // The same filter and backward walk as lookup, but every match is kept instead of the first.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->visible() && !it->expired(now) && it->state == "complete" && it->label == label) {
        root->add_child(backup_element(*it));
        ++found;
      }
    if (found == 0) return fail(EXIT_NO_ARCHIVES, "no backup with label '" + label + "'");
    return {0, with_count(root, found), ""};
  }

  // P4: the listing.
  auto b = lookup(store, account, args, now);
  if (!b) return fail(EXIT_NO_ARCHIVES, "no such backup");
  xml_messagep root(new xml_message("list"));
  root->set("labelnum", std::to_string(b->labelnum));
  // For a view these are the streams its entries resolve to, so its listing shows files held by
  // other backups.
  for (const resolved_stream& s : store.presented(*b)) {
    xml_messagep f(new xml_message("file"));
    f->set("fullname", s.stream.fullname);
    f->set("size", std::to_string(s.stream.size));
    f->set("sha256", s.stream.sha256);
    root->add_child(f);
  }
  return {0, root->write_to_string().to_std(), ""};
}
