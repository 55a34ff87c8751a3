// arglist: the command line of a child program under construction. Element 0 is the program's
// name; options are written "--name=\"value\"" with the value quoted by the Windows command-line
// rules, so the child reads every value back as one word. Arguments that carry a secret remember
// where it begins, and every display form (arg_image, image with masked set) shows sixteen
// asterisks in its place. argv() reads the unmasked line back into words by the Windows C
// run-time rules: the words a child started from this list receives.
// xmlarglist: the same options as "flag" child elements of an XML element.
//
// Thread safety: plain values, used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "text/stringlist.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

class arglist {
 public:
  // The mask shown in place of a secret value.
  static constexpr const char* MASK = "****************";

  arglist() = default;
  explicit arglist(const stringlist& list);
  arglist(const arglist& other) = default;
  arglist& operator=(const arglist& other) = default;
  ~arglist() = default;

  void clear();

  // "--name=\"value\""; a secret value is hidden in every masked image. False, and nothing added,
  // for an empty value.
  bool add(const ustring& name, const ustring& value, bool secret = false);
  // "--name=\"n\"".
  bool add_int(const ustring& name, int32_t n);
  // "--name".
  bool add_flag(const ustring& name);
  // The value as it stands, or in double quotes (Windows quoting) when quote is set. False, and
  // nothing added, for an empty value.
  bool add_value(const ustring& value, bool quote);
  // The text unchanged; false, and nothing added, for an empty text.
  bool add_text(const ustring& text);
  // Every string of the list, empty ones too.
  void add_list(const stringlist& list);
  // The strings of the list after the first element, in order; the number inserted.
  int32_t insert_list(const stringlist& list);

  // Sets the program name as element 0. A second, different name is put in front all the same
  // (the old one becomes the first argument), traced, and answered false.
  bool exename(const ustring& name);

  // One argument for display: the empty text for an index outside the list; with masked set, a
  // secret is replaced by the mask.
  ustring arg_image(int32_t index, bool masked) const;
  // The arguments joined by one blank: the command line (masked false) or its display form.
  ustring image(bool masked) const;
  // The words the child receives: image(false) read back by the Windows C run-time rules.
  stringlist argv() const;

  const stringlist& list() const { return args_; }
  int32_t size() const { return args_.size(); }
  const ustring& operator[](int32_t index) const { return args_[static_cast<uint64_t>(index)]; }
  bool has_name() const { return has_name_; }
  bool has_secret() const { return has_secret_; }
  bool is_secret(int32_t index) const;
  // Takes the secret arguments out of the list and answers them as the words the child would have
  // received ("--name=value", quotes removed), in order; the other arguments keep their order.
  stringlist take_secrets();

 private:
  void append(const ustring& text, int32_t secret_offset);

  stringlist args_;
  bool has_name_ = false;
  bool has_secret_ = false;
  // In step with args_: where the secret part of each argument begins, or -1.
  std::vector<int32_t> secret_offsets_;
};

// The text of a value between double quotes by the Windows command-line rules: each run of
// backslashes before a double quote, or before the closing quote at the end, is doubled, and the
// double quote is escaped with one more backslash; other backslashes stay as they are. The
// result includes the enclosing quotes.
ustring windows_quote(const ustring& value);

// A command line split into words by the Windows C run-time rules: words end at blanks and tabs
// outside double quotes; 2n backslashes before a double quote give n backslashes and the quote
// opens or closes quoting, 2n+1 give n backslashes and a literal quote; other backslashes are
// literal; inside quotes "" gives one literal quote. The first word (the program) is read up to
// the first blank outside quotes, with quotes removed and backslashes literal.
stringlist command_line_to_argv(const ustring& line);

class xmlarglist {
 public:
  explicit xmlarglist(const xml_messagep& owner) : owner_(owner) {}
  // Appends <flag name="..." value="..."/> to the owner; false, and nothing added, for an empty
  // value.
  bool add(const ustring& name, const ustring& value);
  const xml_messagep& owner() const { return owner_; }

 private:
  xml_messagep owner_;
};
