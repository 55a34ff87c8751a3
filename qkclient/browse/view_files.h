// View files: the three browse views a backup commits beside the plug-in's metadata, "view-plugin.xml"
// (instances, databases and their files), "view-redirect.xml" (every file by its full name, for
// restores to other locations) and "view-filelist.xml" (sized items). A view_manager owns the three
// views; views_write_view_files writes them into a folder (a merge's own, under the var folder) and
// names each written file in an engine argument that commits it; cleanup removes them again.
//
// The file format (view::image): "<view version=\"1\">\n", then each listing's log image with "\n"
// line ends, in the order the listings were added, then "</view>" with no line end after it. A file
// is written whole or not at all: its bytes go to a new file beside it (created exclusively, never
// through a link, 0600), every write checked, flushed and closed, then moved to its name; a failure
// removes the new file, so no file is left that looks complete and is not.
//
// Paths here are this machine's paths (under the var folder); the paths inside the views are data and
// keep their Windows form.
//
// Thread safety: none; the work-order driver's metadata step uses a view manager alone.
#pragma once

#include "browse/views.h"
#include "spawn/arglist.h"
#include "text/ustring.h"

class view_manager {
 public:
  static constexpr const char* plugin_file = "view-plugin.xml";
  static constexpr const char* redirect_file = "view-redirect.xml";
  static constexpr const char* filelist_file = "view-filelist.xml";

  // Three empty views of version 1; nothing written.
  view_manager() = default;
  view_manager(const view_manager&) = delete;
  view_manager& operator=(const view_manager&) = delete;

  // Removes the three files from the folder they were written to. False, removing nothing, before
  // views_write_view_files ran; false too when a file could not be removed for another reason than
  // its absence (each is tried).
  bool cleanup();
  // Removes the three view files of a folder, each with a trace when it cannot be; true when none
  // failed for another reason than its absence.
  static bool remove_files(const ustring& folder);

  view plugin_view;
  view redirect_view;
  view filelist_view;
  // Set once views_write_view_files has run, whether or not a file was written.
  bool written = false;
  // The folder the files were written to.
  ustring folder;
};

// Writes each view of the manager that holds a listing (plug-in, redirect, file list, in this
// order) into the folder and answers out: for each file written, an information message and the
// engine argument commentfile="<file name>=<path>"; for each that could not be, an Error naming the
// path and the cause (the others are still written). Records the folder in the manager.
arglist& views_write_view_files(view_manager& vm, arglist& out, const ustring& folder);

// Writes the view's file at the path, in place of a file there; false with error saying why.
bool write_view_file(const ustring& path, const view& v, ustring& error);

// Writes the text at the path in place of a file there, as the view files are written (a new file
// beside it, moved to the path once whole); false with error saying why, leaving no new file behind.
bool write_whole_file(const ustring& path, const ustring& text, ustring& error);
