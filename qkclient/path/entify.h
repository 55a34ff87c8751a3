// Escaping of names that must travel as one path element although they hold "/": the volume at
// the head of a restore path of an NDMP session, or the full name of a backed-up file system in a
// backup view. "_" is written "_5F" and "/" is written "_2F"; no other byte is escaped, so the
// escaped name splits again without ambiguity. Pure functions of their arguments; any thread.
#pragma once

#include "text/ustring.h"

// Trailing "/" removed, then "_" -> "_5F", then "/" -> "_2F".
ustring entify_name(const ustring& text);
// "/" at both ends removed, then "_2F" -> "/", then "_5F" -> "_".
ustring unentify_name(const ustring& text);
// The text cut at its first "/" after the first byte: the unentified first part, and the rest
// from that "/" on ("" when there is none).
void split_entified_name(const ustring& text, ustring& name, ustring& rest);
// The unentified first part followed by the rest.
ustring unentify_leading_name(const ustring& text);

class ndmp_session_c {
 public:
  // The restore path with its leading volume part (as many elements as the volume has) replaced by
  // the entified volume text as one element; the path text unchanged, with a debug line, when it
  // is shorter than the volume.
  static ustring entify_path(const ustring& path, const ustring& volume);
};
