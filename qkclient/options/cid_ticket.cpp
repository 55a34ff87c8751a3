/*
 * Stores the client's identity and its session tickets as short text files and checks what it
 * reads back. The identity reader and writer share one line order: server, client id, server id. A
 * ticket arrives as tagged text, as Base64 after "@" or from a file, and all three ways meet in
 * one XML parse and one test of the hash. Results are filled in before they are checked, so
 * callers may use them only after a true return.
 */
#include "options/cid_ticket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/private_file.h"
#include "diag/debug.h"
#include "diag/output.h"
#include "options/flag_xml.h"
#include "platform/uwrapper.h"
#include "text/escapes.h"

// User-log messages of these files exist only while the user log does. A macro, so the format
// stays a literal the compiler checks against its arguments.
#define QK_CID_POST(kind, level, ...)                                    \
  do {                                                                   \
    if (output::instance()) output::msg_level(kind, level, __VA_ARGS__); \
  } while (0)

namespace {

// The empty text does not count as hex here, so a field that may be absent needs its own test for
// empty first.
bool hex_only(const ustring& s) { return !s.isempty() && s.ishexstring(); }

// Replaces a private file with the text as a whole.
bool write_private_text(const ustring& path, const ustring& text) {
  return write_private_file(uflags::native_flag_path(path).c_str(), text.c_str(),
                            static_cast<size_t>(text.bytelength())) == 0;
}

// The unsigned decimal value of an attribute; 0 when missing or not a number.
uint64_t id_attribute(const xml_root_element& root) {
  ustring text;
  if (!root.get("id", text) || text.isempty()) return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  // strtoull reports overflow only through errno, which is why it is cleared beforehand, and it
  // accepts a minus sign by wrapping the value. Both cases give 0; digits followed by other text
  // keep their number, so "12ab" gives 12.
  if (errno != 0 || end == text.c_str() || text.first_char() == '-') return 0;
  return static_cast<uint64_t>(v);
}

// The length is tested first so that memcmp stays inside the text: "session-ticket" at offset 1
// needs at least 1 + 14 = 15 bytes.
bool starts_with_at(const ustring& s, int32_t at, const char* what) {
  const size_t n = strlen(what);
  return s.bytelength() >= at + static_cast<int32_t>(n) && memcmp(s.c_str() + at, what, n) == 0;
}

}  // namespace

bool read_cid_file(client_config_flags& flags, ustring& server_id) {
  server_id = ustring();
  const ustring path = uflags::folder_join(flags.vardir, "cid.bin");
  QK_CID_POST(output::MSG_INFO, 3, "Reading CID '%s'", path.c_str());
  FILE* f = uwrapper::fopen(uflags::native_flag_path(path), "r");
  if (!f) {
    QK_CID_POST(output::MSG_INFO, 3, "Unable to open CID file %s", path.c_str());
    return false;
  }
  ustring lines[3];
  for (ustring& line : lines) line = read_text_line(f, true);
  fclose(f);
  // A second line tells the two layouts apart. With one, the first line is the server, used only
  // if none was set already; without one, the first line is itself the client id.
  if (!lines[1].isempty()) {
    if (flags.server.isempty()) flags.server = lines[0];
    flags.clientid = lines[1];
    if (!lines[2].isempty()) server_id = lines[2];
  } else {
    flags.clientid = lines[0];
  }
  QK_CID_POST(output::MSG_INFO, 3, "CID = %s for \"%s\" (%s)", flags.clientid.c_str(), flags.server.c_str(),
              server_id.c_str());
  // An empty client id fails, so an empty file is reported as corrupted; an absent server id is
  // accepted. By now clientid has already been overwritten.
  if (hex_only(flags.clientid) && flags.server.find_char(0, ' ') < 0 && (server_id.isempty() || hex_only(server_id)))
    return true;
  QK_CID_POST(output::MSG_FATAL, 1, "Corrupted local CID: id=\"%s\", hfsaddr=\"%s\", hfsid=\"%s\" read from \"%s\"",
              flags.clientid.c_str(), flags.server.c_str(), server_id.c_str(), path.c_str());
  return false;
}

bool write_cid_file(const ustring& server, const ustring& clientid, const ustring& folder, const ustring& server_id) {
  const ustring path = uflags::folder_join(folder, "cid.bin");
  QK_CID_POST(output::MSG_INFO, 3, "Writing CID '%s'", path.c_str());
  // The client id must not be empty: the reader would take the blank second line for the older
  // layout and the server name for the id.
  const ustring text = server + "\n" + clientid + "\n" + server_id + "\n";
  if (!write_private_text(path, text)) {
    QK_CID_POST(output::MSG_ERROR, 1, "Unable to create CID file \"%s\"", path.c_str());
    return false;
  }
  QK_CID_POST(output::INFO6, 1, "clientid (cid) = \"%s\" written to \"%s\"", clientid.c_str(), path.c_str());
  return true;
}

// hash is written only when source names a file; for the other two forms it keeps the caller's
// value, which is then tested for length like one read from disk.
bool client_config_flags::read_ticket(const ustring& source, ustring& ticket, ustring& hash, uint64_t& session_id,
                                      bool keep_session_id) {
  // Where the ticket came from, as the log may name it: never the ticket itself.
  ustring origin;
  // Text that starts with "<" but has neither tag falls through to the last branch and is opened
  // as a file name.
  if (source.first_char() == '<' &&
      (starts_with_at(source, 1, "session-ticket") || starts_with_at(source, 1, "secure_st_connection"))) {
    ticket = source;
    origin = "the plug-in interface";
    QK_CID_POST(output::INFO6, 1, "Session ticket received through the plug-in interface");
  } else if (source.first_char() == '@') {
    // Counts every leading "@", so "@@QUJD" decodes "QUJD".
    int32_t at = 0;
    while (source[at] == '@') ++at;
    const ustring encoded = source.substr(static_cast<uint64_t>(at));
    if (encoded.isempty() || !encoded.isbase64()) {
      QK_CID_POST(output::MSG_ERROR, 1, "Session ticket is not in a valed base64 format.");
      return false;
    }
    ticket = encoded.base64_decode();
    origin = "a Base64 text";
  } else {
    QK_CID_POST(output::MSG_INFO, 3, "Reading session ticket '%s'", source.c_str());
    FILE* f = uwrapper::fopen(uflags::native_flag_path(source), "r");
    if (!f) {
      QK_CID_POST(output::MSG_ERROR, 1, "Cannot read ticket from disk file '%s'", source.c_str());
      return false;
    }
    ticket = read_text_line(f, true);
    hash = read_text_line(f, true);
    fclose(f);
    origin = source;
    QK_CID_POST(output::INFO6, 1, "Session ticket read from '%s'", source.c_str());
  }

  flag_xml_parser* parser = uflags::xml_parser();
  xml_root_element root;
  // Without a registered parser, parsed stays false and both branches below refuse the ticket.
  const bool parsed = parser && parser->parse_root(ticket, root);
  if (starts_with_at(ticket, 1, "secure_st_connection")) {
    if (!parsed || !root.tag.equals("secure_st_connection")) {
      QK_CID_POST(output::MSG_ERROR, 1, "Invalid secure session ticket received from %s", origin.c_str());
      return false;
    }
    if (!keep_session_id) session_id = id_attribute(root);
  } else {
    // The id is set before the parse result is tested, so a malformed ticket leaves 0 unless the
    // caller keeps its own id.
    if (!keep_session_id)
      session_id = parsed ? id_attribute(root) : 0;
    else
      debug::printf("client_config_flags::read_ticket id overwritten by flags");
    if (!parsed) {
      QK_CID_POST(output::MSG_ERROR, 1, "Malformed session ticket file received from the MCS: %s", origin.c_str());
      return false;
    }
  }
  // A ticket without a hash is accepted as the newer form; a hash that is present must have
  // exactly 40 bytes.
  if (!hash.isempty()) {
    if (hash.bytelength() == 40) {
      debug::printf("client_config_flags::read_ticket sessionidxxx:%llu", static_cast<unsigned long long>(session_id));
      return true;
    }
    QK_CID_POST(output::MSG_ERROR, 1, "Wrong hash size=%d", hash.bytelength());
    return false;
  }
  debug::printf("client_config_flags::read_ticket new secure ST format");
  return true;
}

bool client_config_flags::write_ticket(const ustring& path, const ustring& ticket, const ustring& hash) {
  QK_CID_POST(output::MSG_INFO, 3, "Writing session ticket '%s'", path.c_str());
  // The ticket must not contain a line end: read_ticket takes the first line as the ticket and the
  // second as the hash.
  if (!write_private_text(path, ticket + "\n" + hash)) {
    QK_CID_POST(output::MSG_ERROR, 1, "Cannot write ticket to disk file '%s'", path.c_str());
    return false;
  }
  QK_CID_POST(output::MSG_INFO, 3, "Session ticket written to '%s'", path.c_str());
  return true;
}

#undef QK_CID_POST
