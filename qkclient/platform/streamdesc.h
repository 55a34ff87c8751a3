// Stream descriptions: one short text names where a byte stream comes from or goes to, and
// open_streamdesc turns it into one open descriptor. The first byte selects the kind:
//   " path"   the file at path            "&n"        the open descriptor n
//   ":port"   connect to the local host   ";port"     listen on the local host, accept one peer
//   "::host:port", ":;host;port", ...     the same with a host (either separator after either form)
//   ":&n"     the connected socket n      ";&n"       accept one peer on the listening socket n
//   "|folder\name"  serve the named pipe  other       the whole text is a file path
// A Windows-form path ("C:\backup\db.bak", a UNC share) reaches this machine through the drive
// mapping of platform/native_path.h; an unmapped drive fails naming it. The Windows pipe name space
// ("\\.\pipe\name") is the private pipe folder of namedpipe.
// Numbers are read as strtol base 0 does and must fill the rest of the text. A listening form binds
// the loopback address unless a host is named, and keeps only a peer on this machine or at the
// named host's addresses.
//
// Thread safety: every call may run on any thread; nothing is shared between calls.
#pragma once

#include <cstdint>

#include "text/ustring.h"

// The stream-description calls of the system-call wrappers.
namespace uwrapper {

// An open descriptor for the description, or -1 with the reason in the user log. write selects
// writing for files and pipes; timeout_seconds bounds the wait for a peer of a listening form.
int open_streamdesc(const ustring& desc, bool write, int timeout_seconds);
// True for the TCP forms (first byte ':' or ';').
bool is_socket_streamdesc(const ustring& desc);
// True for the descriptor form; n is read from the rest without further checks.
bool streamdesc_descriptor(const ustring& desc, int& n);
// "&<n>" for n >= 0, "" otherwise.
ustring descriptor_streamdesc(int n);

// Whether a 16-byte address (IPv4 as IPv4-mapped) is a loopback address: a peer with such an
// address is always accepted by the listening forms.
bool is_loopback_address(const unsigned char address[16]);

// strtoul over the text's bytes, with the 32-bit range of the numbers it reads in descriptions:
// a larger value gives 4294967295 and ERANGE. end, when given, points after the digits read.
uint32_t strtoul(const ustring& text, const char** end, int base);

}  // namespace uwrapper
