// The texts of statlist: record descriptions, the dump formats, the trace form and the self-check.
#include <cmath>
#include <cstring>
#include <string>

#include "base/debug.h"
#include "storage/statlist.h"
#include "text/format.h"

namespace {

// An id is four characters and is compared with memcmp, so its terminator plays no part in the
// lookup.
struct stat_description {
  const char* id;
  const char* text;
};

// The keys are reduced ids: describe() turns class 'c' into 'a', 'n' into 'm', a month letter into
// 'x' and the last character into '1' before it looks here. One row therefore serves a total, its
// pending change, its higher words and all twelve months. A row keyed in any other form, such as
// "ctb1" or "atb2", would not be found.
constexpr stat_description kDescriptions[] = {
    {"atb1", "Bytes backed up"},
    {"acb1", "Bytes from files in local cache"},
    {"abp1", "Bytes already present on server"},
    {"aqh1", "Bytes hit in quickhash"},
    {"abe1", "Bytes excluded by exclusion list"},
    {"abs1", "Bytes skipped due to constraints"},
    {"aab1", "Atom bytes transmitted"},
    {"acp1", "Composite bytes transmitted"},
    {"asb1", "Slice bytes transmitted"},
    {"adr1", "Directory bytes transmitted"},
    {"afd1", "Total files backed up"},
    {"atd1", "Total duration of all backups"},
    {"atr1", "Bytes removed (subtract from \"Bytes backed up\""},
    {"aac1", "Number of accounts created"},
    {"ada1", "Number of accounts deleted"},
    {"ama1", "Number of machines created"},
    {"adm1", "Number of machines deleted"},
    {"asp1", "Number of blocks created by split operation"},
    {"ahs1", "Number of hashes created"},
    {"ahd1", "Number of hashes deleted"},
    {"ltr1", "Local- Default time between updates (sec)"},
    {"lcr1", "Local- Counter reset value = #of child updates before update parent"},
    {"lcu1", "Local- Number of statlist updates performed"},
    {"mtx1", "Monthly- Bytes backed up"},
    {"mpx1", "Monthly- Bytes already on server"},
};

// Indexed from 0, with month letter 'a' for Jan and 'l' for Dec.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr const char* kListName = "statlist";

// The description as an XML attribute value: its '"' would end the attribute early.
std::string xml_attribute_text(const ustring& text) {
  std::string out;
  for (const char* p = text.c_str(); *p; ++p) {
    // Escaping reads the source text and writes to out, so the '&' of an entity already written is
    // not escaped a second time.
    switch (*p) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += *p;
    }
  }
  return out;
}

// The description as a quoted option value: a '"' inside it is written \".
std::string option_value_text(const ustring& text) {
  std::string out;
  for (const char* p = text.c_str(); *p; ++p) {
    if (*p == '"') out += '\\';
    out += *p;
  }
  return out;
}

}  // namespace

// Works on a copy of the id: class, month and word number are stripped, the rest is looked up, and
// the stripped parts return as suffixes. "ctb2" becomes "atb1" with pending set and power 1, which
// gives "Bytes backed up x(2^32)^1  (pending changes)".
ustring statlist::describe(const statrec& record) {
  // Four characters without a terminator: use key by index or with memcmp, not as a C string.
  char key[4];
  memcpy(key, record.id, 4);
  bool month = false, pending = false;
  int month_index = 0;
  // Class 'n' sets month but not pending, so "nta1" and "mta1" get the same description.
  if (key[0] == 'n') {
    key[0] = 'm';
    month = true;
  } else if (key[0] == 'c') {
    key[0] = 'a';
    pending = true;
  } else if (key[0] == 'm') {
    month = true;
  }
  // The remainder of a negative number is negative in C++, hence the + 12 and the second % 12: 'A'
  // is 32 below 'a', -32 % 12 is -8, and adding 12 gives 4, which is May. The index has to be
  // taken before key[2] is overwritten with 'x'.
  if (month) {
    // Any byte names a month, also one below 'a'.
    month_index = ((static_cast<unsigned char>(key[2]) - 'a') % 12 + 12) % 12;
    key[2] = 'x';
  }
  int power = 0;
  if (key[3] != '1') {
    // The last character numbers the 32-bit words from '1', the lowest, so '2' gives power 1, a
    // count of 2^32 units.
    power = static_cast<unsigned char>(key[3]) - '1';
    key[3] = '1';
  }
  const char* text = nullptr;
  for (const stat_description& d : kDescriptions)
    if (memcmp(d.id, key, 4) == 0) text = d.text;
  // An id without a row gives an empty text, with no suffixes even if a month or a power was
  // recognised.
  if (!text) return ustring();
  std::string out = text;
  if (power != 0) out += format_string_std(" x(2^32)^%d", power).c_str();
  if (month) out += std::string("  - ") + kMonths[month_index];
  if (pending) out += "  (pending changes)";
  return ustring(out.c_str());
}

// A slot not in use prints nothing in any format. The index printed is the slot number, so gaps in
// the table stay visible. Format 4 goes to the debug output and does not touch file, which is why
// print() can pass nullptr; the other formats need an open file.
void statlist::printRecord(const statrec& r, int32_t format, uint32_t index, FILE* file) const {
  if (!r.inuse()) return;
  const ustring desc = describe(r);
  const int32_t i = static_cast<int32_t>(index);
  const char c0 = r.id[0], c1 = r.id[1], c2 = r.id[2], c3 = r.id[3];
  switch (format) {
    case 0:
    case 5:
      fprintf(file, "    [%d] (0x%x) id: %c%c%c%c value: 0x%x   desc: %s\n", i, r.flags, c0, c1, c2, c3, r.value,
              desc.c_str());
      break;
    case 1:
      fprintf(file, "    [%d] (0x%x) id: %c%c%c%c value: 0x%x   desc: %s  <BR>", i, r.flags, c0, c1, c2, c3, r.value,
              desc.c_str());
      break;
    case 2:
    case 3:
      fprintf(file, "<statlistrec  ");
      // "%#x" writes zero as a bare "0", while the "0x%x" of the text formats writes "0x0", so a
      // reader of the XML has to accept a value without the prefix.
      fprintf(file, "flags=\"%#x\" ", r.flags);
      // The id has no terminator, so its length is given. It is escaped like the description,
      // because its bytes go into an attribute too.
      fprintf(file, "id=\"%s\" ", xml_attribute_text(ustring(r.id, 4)).c_str());
      fprintf(file, "value=\"%#x\" ", r.value);
      fprintf(file, "description=\"%s\" ", xml_attribute_text(desc).c_str());
      fprintf(file, "/>\n");
      break;
    case 4:
      debug::printf("    [%d] (0x%x) id: %c%c%c%c  value: 0x%x   desc: %s", i, r.flags, c0, c1, c2, c3, r.value,
                    desc.c_str());
      break;
    case 6:
      fprintf(file, "--index=\"%d\" --flags=\"0x%x\" --id=\"%c%c%c%c\" --value=\"0x%x\"  --desc=\"%s\"\n", i, r.flags,
              c0, c1, c2, c3, r.value, option_value_text(desc).c_str());
      break;
    case 7:
      fprintf(file, "%c%c%c%c  %#x\n", c0, c1, c2, c3, r.value);
      break;
    case 8:
      fprintf(file, "    [%d] (0x%x) id: %c%c%c%c  value: 0x%x   desc: %s\n", i, r.flags, c0, c1, c2, c3, r.value,
              desc.c_str());
      break;
    default:
      // dump() does not check the format beforehand, so this line appears once for each record in
      // use.
      fprintf(file, "Unsupported Format (%d)\n", format);
  }
}

// An undefined list gets the single "Empty" line, and the return comes before any header field is
// read.
void statlist::print_text_header(FILE* file) const {
  if (!isdefined()) {
    fprintf(file, "%s Empty\n", kListName);
    return;
  }
  fprintf(file, "%s Header:\n", kListName);
  fprintf(file, "    sol       %#x\n", sol());
  fprintf(file, "    version   %d\n", static_cast<int32_t>(version()));
  fprintf(file, "    hdrSize   %d\n", static_cast<int32_t>(hdrSize()));
  fprintf(file, "    recSize   %d\n", static_cast<int32_t>(recSize()));
  fprintf(file, "    recMax    %d\n", static_cast<int32_t>(recMax()));
  fprintf(file, "    recCnt    %d\n", static_cast<int32_t>(recCnt()));
  fprintf(file, "    type      %d\n", static_cast<int32_t>(type()));
  fprintf(file, "    depth     %d\n", static_cast<int32_t>(depth()));
  fprintf(file, "    timeStart %llu\n", static_cast<unsigned long long>(timeStart()));
  fprintf(file, "    timeEnd   %llu\n", static_cast<unsigned long long>(timeEnd()));
  fprintf(file, "    masterLabelnum   %u\n", masterLabelnum());
  // The reserved words are printed only when one is not zero, so an ordinary header stays short.
  for (uint32_t i = 0; i < 3; ++i)
    if (rsrv(i) != 0) fprintf(file, "    rsrv[%d]   %d\n", static_cast<int32_t>(i), static_cast<int32_t>(rsrv(i)));
  fprintf(file, "%s Records:\n", kListName);
}

// Writes the opening of the format, then the records, then the closing tag. The caller owns file
// and closes it; a null file makes the call do nothing. An undefined list still gets its opening
// and closing tags in formats 2 and 3, so the XML stays balanced.
void statlist::dump(FILE* file, int32_t format) const {
  if (!file) return;
  switch (format) {
    case 1:
      fprintf(file, "<PRE>\n");
      print_text_header(file);
      fprintf(file, "</PRE>\n");
      break;
    case 8:
      print_text_header(file);
      break;
    // Format 3 is format 2 with the XML declaration in front, so it has to fall through to get the
    // root tag.
    case 3:
      fprintf(file, "<?xml version=\"1.0\" ?>\n\n");
      [[fallthrough]];
    case 2:
      fprintf(file, "<%s  version=\"%.1f\">\n", kListName, 2.0);
      break;
    default:
      break;
  }
  // The loop covers recMax() slots, not recCnt() records, because free slots may lie between used
  // ones. isdefined() is tested first, so an undefined list yields no records.
  for (uint32_t i = 0; isdefined() && i < recMax(); ++i) {
    const statrec r = statrec::load(record(i));
    if (format != 0) {
      printRecord(r, format, i, file);
      continue;
    }
    // Format 0 prints a line for a statistic, not for a record: only the lowest word passes here,
    // and getDouble() adds in the higher words. With xyz2=1 and xyz1=2 it prints 4294967298 once.
    // Pending changes (classes 'c' and 'n') and the three local records are left out.
    const bool summed = r.inuse() && r.id[3] == '1' && r.id[0] != 'c' && r.id[0] != 'n' &&
                        memcmp(r.id, "ltr1", 4) != 0 && memcmp(r.id, "lcr1", 4) != 0 && memcmp(r.id, "lcu1", 4) != 0;
    if (!summed) continue;
    double value = 0;
    getDouble(r.id, value);
    fprintf(file, "  %c%c%c   %.0f   %s\n", r.id[0], r.id[1], r.id[2], value, describe(r).c_str());
  }
  if (format == 2 || format == 3) fprintf(file, "</%s>\n", kListName);
}

void statlist::print() const {
  if (!isdefined()) {
    debug::printf("Statlist Empty");
    return;
  }
  debug::printf("Statlist Header:");
  print_header_fields();
  debug::printf("Statlist Records:");
  for (uint32_t i = 0; i < recMax(); ++i) printRecord(statrec::load(record(i)), 4, i, nullptr);
}

// Works on a list of its own, so no other statistics are changed. The early steps report through
// debug::fatal_unless; a failure with the large numbers is logged and makes the function return
// false.
bool statlist::statlistModuleTest() {
  debug::printf("statlistModuleTest   begin");
  statlist list;
  debug::fatal_unless(list.addStat("cba1", 0), "statlistModuleTest   failed to addStat");
  const uint32_t found = list.search("cba1");
  debug::fatal_unless(found != NOT_FOUND, "statlistModuleTest   failed to locate new stat  (search=%d)",
                      static_cast<int32_t>(found));

  debug::printf("statlistModuleTest   Adding double 2.5");
  double value = 0;
  // Only whole numbers are stored, so the fraction of 2.5 is dropped and 2 is expected back.
  debug::fatal_unless(list.addDouble("abcd", 2.5, 1), "statlistModuleTest   failed to addDouble 2.5");
  debug::fatal_unless(list.getDouble("abcd", value), "statlistModuleTest   failed to getDouble 2.5");
  debug::fatal_unless(value == 2, "statlistModuleTest   getDouble returned: %g  (expected 2)", value);

  // This is 2^32 + 2, the case where the value needs a second word: 1 in the high word and 2 in
  // the low one.
  const double small = 4294967298.0;
  debug::printf("statlistModuleTest  Adding bignum 0x1 0000 0002   (%g)", small);
  debug::fatal_unless(list.addDouble("xyz1", small, 1), "statlistModuleTest   failed to addDouble 0x1 0000 0002");
  debug::fatal_unless(list.getDouble("xyz1", value), "statlistModuleTest   failed to getDouble 0x1 0000 0002");
  debug::fatal_unless(value == small, "statlistModuleTest   getDouble returned: %g  (expected %g)", value, small);

  // Values wider than a double's 53 bits are stored as the double holds them and read back so.
  const auto bignum = [&list, &value](const char* id, double number) {
    if (!list.addDouble(id, number, 1)) {
      debug::error("statlistModuleTest   failed to addDouble bignum");
      return false;
    }
    if (!list.getDouble(id, value) || value != number) {
      debug::error("statlistModuleTest   failed to getDouble bignum");
      return false;
    }
    debug::printf("statlistModuleTest   getDouble returned: %g", value);
    return true;
  };
  // The three numbers take three, four and five 32-bit words: the first lies above 2^64, the
  // second above 2^96 (about 7.9e28) and the third above 2^128 (about 3.4e38).
  debug::printf("statlistModuleTest   Adding bignum 0x7 0000 0008 0000 F000  (%g)", 1.2912720855032667e20);
  if (!bignum("lll1", 1.2912720855032667e20)) return false;
  debug::printf("statlistModuleTest   Adding bignum 0xA 0000 000B 0000 000C 0000 000D (%g)", 7.922816253455576e29);
  if (!bignum("kkk1", 7.922816253455576e29)) return false;
  debug::printf("statlistModuleTest   Adding bignum 0xA 0000 000B 0000 000C 0000 000D 0000 0000E(%g)",
                3.4028236700808944e39);
  if (!bignum("jjj1", 3.4028236700808944e39)) return false;
  list.print();
  debug::printf("statlistModuleTest   Note the mathematical errors with using double format!");
  debug::printf("statlistModuleTest   end");
  return true;
}
