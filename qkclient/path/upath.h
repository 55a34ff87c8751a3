// upath: every file, folder, volume, database or server-storage name the program handles. A small
// value that owns one implementation (upath_base: a list of typed elements and three separator
// flags); it becomes text only on demand, with a separator the caller chooses, so one path prints
// with "/" in a log and with "\" for a system call. Copies clone the implementation.
//
// With the root flag, an absolute path of a non-Windows kind counts its leading separator as an
// element of its own, the root element "/" of type 8; all indexes below are in that numbering.
//
// Joining: `append` and `operator/` are the unchecked join for paths the program built itself.
// A name that comes from outside (a stored backup, a work order, a relocation target) is joined
// with `append_confined`, which refuses anything that could lead out of the base folder.
//
// Thread safety: a path belongs to the thread that uses it; threads hand each other copies. The
// process-wide tables (reparse cache, volume mappings) say their own rules.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "text/stringlist.h"
#include "text/ustring.h"
#include "text/uwstring.h"

class upath_base;

class upath {
 public:
  // Element types.
  enum : int {
    elem_none = 0,
    elem_wwp = 1,         // the "\\?\" or "\\.\" prefix (the element holds "?" or ".")
    elem_unc_server = 2,  // the server of a UNC name
    elem_unc_share = 3,   // the share of a UNC name
    elem_volume = 4,      // a volume name "Volume{...}"
    elem_drive = 5,       // a drive "X:"
    elem_globalroot = 6,  // "GLOBALROOT" and the device tokens after it
    elem_entry = 7,       // an ordinary name
    elem_root = 8,        // the root element "/" of a path that counts it; never stored
  };
  // Parse flags.
  enum : int { parse__unescape_elems = 1, parse__include_root_in_elems = 2 };
  // Comparison modes of upath_base::compare.
  enum : int { compare_nocase = 0, compare_by_kind = 1, compare_case = 2 };

  // The empty Windows path.
  upath();
  // A path of a kind (1 Unix, 2 Windows, 5 server storage) from text. A kind that cannot be made
  // from text fails the assertion "m_impl != 0" and leaves the empty Windows path.
  explicit upath(const ustring& text, int kind = 2, bool root = false);
  explicit upath(const char* text, int kind = 2, bool root = false) : upath(ustring(text), kind, root) {}
  // A clone of an implementation, root flag 0.
  explicit upath(const upath_base& impl);
  upath(const upath& other);
  upath& operator=(const upath& other);
  ~upath();

  // ---- Accessors.
  int kind() const;
  bool isempty() const;
  bool isroot() const;
  bool isabsolute() const;
  bool starts_with_separator() const;
  bool ends_with_separator() const;
  void set_leading_separator();
  void set_trailing_separator(bool on);
  void pop_back();
  void pop_front();
  bool root_flag() const { return m_root; }
  // The root flag is set, the leading-separator flag is set and the kind is not Windows.
  bool has_root_element() const;
  // The element count, the root element included.
  int32_t numelems() const;
  const upath_base& impl() const { return *m_impl; }

  // ---- Elements.
  // The element's text ("/" for the root element), or "" when there is none (index >= 0 asserted).
  ustring element(int32_t index) const;
  bool element(int32_t index, ustring& text, int& type) const;
  // The index of the first element of a type, -1 when none.
  int32_t elem_index(int type) const;

  // ---- Building and editing.
  // The root element "/" goes to an empty path as its leading separator. Any other text holding
  // "/" fails the assertion "valid_element(rhs)" and is refused (false); an empty text is refused
  // with a debug line; otherwise the kind decides.
  bool push_back(const ustring& text, int type = elem_entry);
  // The text put before a relative path (an absolute one is left alone, with a debug line).
  void push_front(const ustring& text);
  // Every element of the other path, root element included, appended as an entry.
  upath& append_elements(const upath& other);
  [[nodiscard]] upath with_element(const ustring& text) const;
  // Refills the path from tokens (flag 1 unescapes XML entities in them; flag 2 is asserted off).
  bool parse(const stringlist& tokens, int flags);

  // ---- Derived paths.
  // The last element's text ("/" for a path of only a counted root).
  ustring stripdir() const;
  // The path without its last element and without the trailing separator.
  [[nodiscard]] upath parentdir() const;
  // The unchecked join for trusted paths: a copy of the other when this path is empty, a copy of
  // this one when the other is empty, otherwise a Windows path of this path's text with the other's
  // elements appended (an absolute other is traced and appended all the same). append and
  // operator/ are the same join.
  [[nodiscard]] upath append(const upath& other) const;
  [[nodiscard]] upath operator/(const upath& other) const { return append(other); }
  // The confined join for names from outside: false, with the reason, when this path is empty (it
  // confines nothing) or when the other path is absolute, has a drive, UNC, volume, device or
  // prefix element, an element ".." or an element holding "\", "/" or ":", or names nothing; "."
  // elements are dropped. Otherwise true, and result is the join, checked to lie under this path.
  // A text is read as a Windows path.
  bool append_confined(const upath& other, upath& result, ustring* reason = nullptr) const;
  bool append_confined(const ustring& other, upath& result, ustring* reason = nullptr) const;
  // Elements first..last.
  [[nodiscard]] upath subpath(int32_t first, int32_t last, bool entries_only = false) const;
  // The part before (head) or after the elements of a type; inclusive takes those elements too.
  [[nodiscard]] upath subpath(int type, bool head, bool inclusive) const;
  // The base has fewer elements and equals this path's first elements (types and texts, ignoring
  // case; separator flags not compared).
  bool is_under(const upath& base) const;
  // "." and ".." resolved: a ".." drops the entry before it; one with no entry before it stays, and
  // drives, UNC names and prefixes are never dropped.
  [[nodiscard]] upath normalize() const;
  [[nodiscard]] upath absolute() const;
  [[nodiscard]] upath relative() const;

  // ---- Text forms.
  ustring image(const ustring& separator, bool long_form = false) const;
  ustring image() const;
  // The byte length of the "\\" image.
  int32_t image_length() const;
  // The text of a file-system call: Windows paths through upath_win::patha, others as their "\\"
  // image. The call name only names the caller.
  ustring patha(const char* call, bool translate, bool long_form) const;
  uwstring pathw(const char* call, bool translate, bool long_form) const;
  // The native path of this machine that system calls take: Windows drive and UNC paths through
  // the drive mapping, other paths with "/". False, with the reason naming the drive, when the
  // drive has no mapping or the path names no file of this machine (a volume or device name).
  bool native(std::string& out, std::string* reason = nullptr) const;
  void dump(const ustring& title) const;

  // ---- Comparison.
  bool compare(const upath& other) const;
  bool operator==(const upath& other) const { return compare(other); }
  bool operator!=(const upath& other) const { return !compare(other); }
  // Element count (root counted) first, then the "\\" images ignoring case.
  bool operator<(const upath& other) const;

  // ---- The Windows form (each false when the root element is counted).
  bool hasLongPrefix() const;
  bool isVolumeGuidPath() const;
  bool isGlobalRootPath() const;
  bool isUNC() const;
  bool hasDrive() const;

  // ---- Reparse points, mount paths and restore checks.
  // True when some prefix of the path (the first element alone excluded) is a reparse point;
  // rpIndex is then the index of that prefix's last element.
  bool hasReparsePoint(int32_t& rpIndex) const;
  // The mount path of the volume the path lies on: a mount-point or junction folder, else the root
  // of its drive, UNC share or volume, with a trailing separator where it names a folder.
  [[nodiscard]] upath getMountPath() const;
  bool isResolvablePath() const;
  bool isCreatableForRestore() const;
  static void setReparseCacheEnabled(bool on);
  static void SetNeedToCheckForCrossVolReparsePoints(bool on);
  // The reparse cache's entries in key order (for tests and dumps).
  static void dump_reparse_cache(const ustring& title);
  // Empties the reparse cache, which lives as long as the process (tests start from an empty one).
  static void clear_reparse_cache();

 private:
  friend class upath_base;
  upath(upath_base* adopted, bool root);
  // The implementation index of a root-numbered index.
  int32_t impl_index(int32_t index) const { return has_root_element() ? index - 1 : index; }

  bool m_root = false;
  upath_base* m_impl = nullptr;
};

// ---- Lists of paths.
using upath_list = std::vector<upath>;
using upath_map = std::map<upath, upath>;
using upath_list_map = std::map<upath, upath_list>;

// "'a' 'b' ": each path's "\\" image in quotes, followed by a blank.
ustring upath_list_text(const upath_list& list);
stringlist upath_list_to_stringlist(const upath_list& list);
// One Windows path per text appended to the list; answers the number of texts.
int32_t upath_list_from_stringlist(upath_list& list, const stringlist& texts);
void dump_upath_list(const ustring& title, const upath_list& list);
void dump_upath_map(const ustring& title, const upath_map& map);
void dump_upath_list_map(const ustring& title, const upath_list_map& map);

// Whether a browse request's path (its text, as the request carries it) names the path: the text
// read as a Windows path equals it; a path of only a separator matches no empty request text.
// The control layer reads the request (ctl_message::get_req_browse_contents) and answers false
// itself when it cannot.
bool browse_request_path_matches(const ustring& request_path, const upath& path);
