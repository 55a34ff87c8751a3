// workorder: what the agent or the command line asks the plug-in to do. It wraps the XML element of
// a work-order control message (tag: the message type; attributes: cid, pid, pidnum, wid, ticket,
// sessionid ...; children: the sections) and splits it into typed sections at construction. It
// applies the option sections to the process's option set, checks the identity attributes, reads
// and edits flag elements and target lists, and merges itself into the sub work orders the plug-in
// sends to the engines it starts and to secondary replicas.
//
// The control layer sits above this one: a work order holds the message's element, and the control
// layer hands that element in and wraps what merge_into_message answers (making the message first,
// when it needs a message id on it).
//
// Thread safety: no lock of its own. The section table and child lists are not locked (each
// element's attribute map has its own lock); a work order shared between threads must not be
// changed by two of them at once. The section-name tables are built once, on first use, under the
// language's lock for function-local statics, and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/assoc.h"
#include "base/countptr.h"
#include "base/refcounter.h"
#include "base/tassoc.h"
#include "text/csustring.h"
#include "text/stringlist.h"
#include "text/ustring.h"
#include "xml/ids.h"
#include "xml/xml_message.h"

struct workorder_flag_element;
class snapview_xml;

QK_HANDLE(workorder);

// What a secure session ticket says of itself, as the ticket's layer reads it.
struct secure_ticket_facts {
  bool complete = false;
  uint64_t session_id = 0;
  int32_t version = -1;
};

// The reader of secure session tickets, installed by the ticket's layer (which sits above this
// one); without one no secure ticket reads as complete.
extern bool (*workorder_secure_ticket_reader)(const ustring& ticket, secure_ticket_facts& out);

class workorder : public countptr {
 public:
  QK_ALLOC_TAG("workorder")

  // The section types; the values are the tags' indexes and never change. 0 and end_of_enum bound
  // every range check: a type names a section when it lies strictly between them.
  class section_type {
   public:
    enum value_type : int32_t {
      none = 0,
      directives = 1,
      catalog = 2,
      browse_from_catalog = 3,
      free_form = 4,
      cmd = 5,
      agent_directives = 6,
      targetlist = 7,
      proxy_directives = 8,
      vmware = 9,
      excludelist = 10,
      includelist = 11,
      storage_plugin = 12,
      end_of_enum = 13
    };
    constexpr section_type(int32_t v = none) : value(v) {}  // NOLINT: numbers and constants convert
    constexpr operator int32_t() const { return value; }    // NOLINT
    constexpr bool is_section() const { return value > none && value < end_of_enum; }
    int32_t value;
  };
  static constexpr int32_t SECTION_SLOTS = section_type::end_of_enum;

  // The sections that carry flag elements, in the order removal and password extraction visit them.
  static const std::vector<section_type>& flag_sections();

  // ---- Construction (workorder.cpp) ----
  // Keeps the message's element and reads its sections; never fails (parse failed is set instead).
  explicit workorder(const xml_messagep& message);
  // A new message of the type carrying the plug-in id (pid, pidnum) and the work-order id (wid),
  // with no sections.
  workorder(const ustring& message_type, const pidtype& pid, const widtype& wid);
  ~workorder() override;
  workorder(const workorder&) = delete;
  workorder& operator=(const workorder&) = delete;

  xml_messagep get_message() const { return message_; }
  bool parse_failed() const { return parse_failed_; }
  // True without a message or when its element did not parse.
  bool unusable() const;

  // ---- Sections (workorder.cpp) ----
  xml_messagep get_section(section_type type) const;
  // Stores the element (converted when its tag is a deprecated one) as the section of the type its
  // tag names; true when it replaced a present section, false when it filled an empty slot or was
  // refused (type out of range, or a tag that names another type).
  bool set_section(section_type type, const xml_messagep& element);
  // True when the option ignore-workorder-section lists the section's name (an Info line says so).
  bool ignore_section(section_type type) const;
  // A deep copy of the vmware section (empty when absent), and storing one.
  xml_messagep get_vmware() const;
  bool set_vmware(const xml_messagep& element);
  // The engine program named by the storage-plugin section: "qktar" and ordinal 1 unless a valid
  // plugin-description in the section names another by a bare file name (a path is refused).
  void get_storage_plugin(ustring& name, int32_t& ordinal) const;

  // ---- Option sections, check, merge, session ticket (workorder.cpp) ----
  // Applies the option sections to the process's option set; 0, EXIT_MISC when the sections
  // could not be read, or EXIT_BAD_FLAGS when the option set refused a flag of a section other
  // than the two catalogue sections (whose bad flags are reported and passed over).
  int32_t parse();
  // Applies the flag elements of one section; false when the section is absent. A flag the option
  // set refused is noted for parse.
  bool parsexmlflags(const xml_messagep& section, const ustring& label);
  // The flag records of a section's "flag" children, as the option layer takes them; other
  // children are passed over with a trace line.
  static std::vector<workorder_flag_element> flag_records(const xml_messagep& section);
  // Checks cid, wid and pid: 0, 1 (unparsable), 3 (no wid), 4 (no or invalid pid) or 6207 (no cid);
  // errdesc receives the short text.
  int32_t check(ustring& errdesc) const;
  // The given message completed from the work order: missing attributes copied, each present
  // section replacing the message's children of that tag. An empty message becomes a new one of
  // the work order's type.
  xml_messagep merge_into_message(xml_messagep target) const;
  // The message's ticket attribute (empty without a message).
  ustring get_ticket() const;
  // An attribute of the session ticket; a secure ticket serves only "id" (its session id). Empty
  // when the ticket has no such attribute.
  ustring get_sessionticket_attr(const ustring& attribute) const;
  // -1 without a ticket or for an incomplete secure ticket, 1 for the older form, else the secure
  // ticket's version.
  int32_t get_session_ticket_version() const;

  // ---- Section types and deprecated sections (workorder_sections.cpp) ----
  static ustring section_type_image(section_type type);
  // The type of an exact tag, none when it is not a section name.
  static section_type section_type_of_name(const ustring& name);
  // Name -> type for all 14 values (exact, case-sensitive match).
  static const tassoc<csustring, section_type>& section_types_by_name();
  // The deprecated list-section names and the sections they stand for (letter case ignored).
  struct nocase_less {
    bool operator()(const ustring& a, const ustring& b) const { return a.less_nocase(b); }
  };
  static const std::map<ustring, ustring, nocase_less>& legacy_section_names();
  // The element to use for a section: a deprecated one converted to one "path" child per entry;
  // any other returned as itself; empty for an empty or invalid element.
  static xml_messagep convert_deprecated_xml(const xml_messagep& element);
  // Appends the non-blank text lines of the element; false only for an empty handle.
  static bool convert_value(const xml_messagep& element, stringlist& out, const ustring& label);

  // ---- Flag elements (workorder_flag_elements.cpp) ----
  // Appends a flag element to the section (made when absent); false for a bad type.
  bool addflag(section_type type, const ustring& name, const ustring& value, int32_t pidnum, const ustring& type_text);
  bool add_agent_directive(const ustring& name, const ustring& value, int32_t pidnum, const ustring& type_text);
  bool add_proxy_directive(const ustring& name, const ustring& value, int32_t pidnum, const ustring& type_text);
  // The value of the last matching flag of the section; also "[program]name" for application
  // types other than 0 and 1. Empty when none matches.
  static ustring getflag(const xml_messagep& section, const ustring& name, int32_t pidnum, int32_t app_type);
  // getflag over agent_directives, free-form, catalog and directives; the first non-empty value.
  ustring findflag(const ustring& name, int32_t pidnum, int32_t app_type) const;
  // Removes every element of the flag sections whose name is the given one; true when any went.
  bool removeflag(const ustring& name);
  // Moves the password-typed elements of the sections (all flag sections when none are given) to
  // out, then empties the message's ticket.
  void collect_password_flags(std::vector<xml_messagep>& out, const std::vector<section_type>* sections = nullptr);
  // "****" for the value of every password-typed element of the list.
  static void mask_password_flags(std::vector<xml_messagep>& elements);

  // ---- Target lists (workorder_lists.cpp) ----
  // Reads the target, exclude and include lists, then parses the option sections. saveas (may be
  // null) receives name -> saveas of the target list (the option set's table). The result is
  // parse's, or EXIT_TARGETLIST when the target list is refused: one target given two different
  // saveas names, or a saveas name that holds a separator or is a dot name.
  int32_t get_lists(stringlist& targets, stringlist& excludes, stringlist& includes, assoc* saveas);
  // Appends the entries of a list section; false when absent, a backup view, or a target list
  // refused as above (with or without a saveas table).
  bool get_list(section_type type, std::vector<ustring>& out, assoc* saveas) const;
  // The target list's entries as decoded copies of their elements (for the browse layer's path
  // elements); false as above.
  bool get_list_elements(std::vector<xml_messagep>& out) const;
  static ustring workorder_target_name(const xml_messagep& element);
  static xml_messagep make_path_elem(const ustring& name);
  // Appends a path entry to the target list (made when absent); false for a backup view.
  bool add_elem(const ustring& name);
  bool clear_targetlist();
  bool clear_section(section_type type);
  // The view as the target list's only child; set_section's result.
  bool add_targetlist(const snapview_xml& view);
  // The target list's view written as text; empty without one.
  ustring targetlist_view_text() const;

 private:
  void read_sections();
  // The decoded copy of one list entry (unhexed unless debug word 15 has 0x800).
  static xml_messagep decoded_entry(const xml_messagep& entry);
  bool targetlist_holds_view(const char* caller) const;

  xml_messagep message_;
  xml_messagep sections_[SECTION_SLOTS];
  bool parse_failed_ = false;
  bool bad_flags_ = false;  // parsexmlflags met a flag the option set refused
};
