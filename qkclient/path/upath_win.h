// upath_win: the Windows path kind (2). It reads Windows syntax into typed elements (the "\\?\" and
// "\\.\" prefixes, UNC server and share, "GLOBALROOT" device names, "Volume{...}" names, drive
// letters, entries; "\" and "/" both separate), prints a path back with any separator and, on
// request, in the long "\\?\" form, and makes the text of a file-system call (patha/pathw), which a
// table of volume mappings can redirect to another volume (translate_path).
//
// An element's type is not stored with it: `starts` holds, per type, the index of the first
// element of that type, and the type of an element follows from it.
//
// Thread safety: a path belongs to one thread. The volume-mapping table and the reparse check
// switch are process-wide and unlocked: they may only change while no other thread translates
// paths (this program never changes them, so the table stays empty).
#pragma once

#include <cstdint>
#include <map>

#include "path/upath.h"
#include "path/upath_base.h"
#include "text/uwstring.h"

class upath_win : public upath_base {
 public:
  QK_ALLOC_TAG("upath_win")

  upath_win() = default;
  upath_win(const upath_win& other) = default;
  // Text split at "\" and "/" (or the bytes of another separator set).
  explicit upath_win(const ustring& text, std::string_view separators = "\\/") { parse_text(text, separators); }

  upath_base* clone() const override { return new upath_win(*this); }
  int kind() const override { return KIND_WIN; }
  // No elements and no trailing separator (a leading one alone does not count); reports a
  // disagreement between the element count and the starts.
  bool isempty() const override;
  // A type above 8 is refused (false, with a debug message); the first element of a type records
  // its start; types 1, 2 and 5 make the path absolute. Texts are not checked here.
  bool push_back(const ustring& text, int type) override;
  void pop_back() override;
  // The base behaviour; the starts move with the elements so that types stay right.
  void pop_front() override;
  bool isabsolute() const override { return (flags & isAbs) != 0; }
  upath absolute() const override;
  // This path's "\\" image parsed again.
  upath relative() const override;
  upath subpath(int32_t first, int32_t last, bool entries_only) const override;
  ustring image(const ustring& separator, bool long_form) const override;
  void dump(const ustring& title) const override;
  void clear() override;
  bool parse(const stringlist& tokens, int flags) override;
  int element_type(int32_t index) const override;
  int32_t first_index_of(int type) const override;
  int32_t last_index_of(int type) const override;

  // The image appended to out; what image() returns (also used to size and write in place).
  void write_image(std::string& out, std::string_view separator, bool long_form) const;

  // This path when absolute, else its full path name (the current folder's), or a copy when the
  // full path cannot be had.
  upath_win make_absolute() const;
  // The text of a file-system call: translated through the volume mappings (when translate is
  // set) and in the long form (when long_form is set) for an absolute path. The call name only
  // names the caller.
  ustring patha(const char* call, bool translate, bool long_form) const;
  // patha in UTF-16 through the "names" code page.
  uwstring pathw(const char* call, bool translate, bool long_form) const;

  // ---- Volume mappings (process-wide).
  using mapping_table = std::map<upath, upath>;
  // This path redirected by the mapping of its nearest mount path that has one; a copy when none.
  upath translate_path(bool& translated) const;
  // Reparse-point preparation for translate_path: may replace the full path by the reparse
  // point's target (with the rest appended) and set the lookup path.
  static void DoTransPathPrepWork(upath& fullpath, upath& lookup);
  // Texts "source=target"; malformed ones are skipped.
  static void set_volume_mappings(const stringlist& pathmap);
  // Adds or replaces one mapping unless the target is empty.
  static void add_volume_mapping(const upath& source, const upath& target);
  static void add_volume_mappings(const mapping_table& mappings);
  // Stores one mapping without any check or trace.
  static void set_volume_mapping(const upath& source, const upath& target);
  // True and the target when the table holds the source; else false and an empty Windows path.
  static bool lookup_volume_mapping(const upath& source, upath& target);
  static void clear_volume_mappings();
  static void dump_volume_mappings(const ustring& title);
  static void SetNeedToCheckForReparsePoints(bool on);

  bool has_unc_server() const { return starts_[2] >= 0; }
  // The volume element, else the drive element: its text and index; -1 and "" when neither.
  int32_t volume_or_drive(ustring& text) const;

 protected:
  bool parse_tokens(const path_tokens& tokens) override;

 private:
  // The type checks and start of a push; false for a type that is refused.
  bool begin_push(int type);
  bool push_typed(const path_token& token, int type);
  void reset_starts();
  bool has_type(int type) const { return starts_[type] >= 0; }

  int32_t starts_[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
};
