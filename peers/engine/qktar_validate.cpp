/*
 * Turns a validation order into a list of resolved streams and hands them one by one to
 * read_stored_stream over a single data_path. Each listed name is matched before the first read,
 * and the first stream that fails ends the run. The file and byte totals come from dp on success
 * and after a failed read alike.
 */
#include "peers/engine/qktar_validate.h"

#include <algorithm>

#include "base/exitcodes.h"

kind_outcome run_validate(const kind_request& r, data_path& dp) {
  kind_outcome out;
  out.session_type = "qktarvalidate";
  workorderp order(new workorder(r.work_order));
  std::string why;
  auto b = named_backup(*r.store, r.account, *order, r.now, why);
  if (!b) return out.fail(EXIT_NO_ARCHIVES, why);
  out.about(*b);

  auto names = target_names(*order);
  if (!names) return out.fail(EXIT_TARGETLIST, "the validation's target list cannot be read");
  std::vector<resolved_stream> held = r.store->presented(*b);
  std::vector<resolved_stream> todo;
  if (names->empty()) todo = held;
  for (const std::string& name : *names) {
    // same_stream lets the order spell server and database in another case.
    auto it = std::find_if(held.begin(), held.end(),
                           [&](const resolved_stream& s) { return local_store::same_stream(s.stream.fullname, name); });
    if (it == held.end())
      return out.fail(EXIT_NO_ARCHIVES, "stream " + name + " is not in backup " + std::to_string(b->labelnum));
    todo.push_back(*it);
  }
  for (const resolved_stream& s : todo) {
    if (int32_t status = read_stored_stream(*r.store, s, dp, nullptr, why); status != 0) {
      out.files = dp.files();
      out.bytes = dp.bytes();
      return out.fail(status, why + " (backup " + std::to_string(b->labelnum) + ")");
    }
  }
  out.files = dp.files();
  out.bytes = dp.bytes();
  return out;
}
