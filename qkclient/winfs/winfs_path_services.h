// The path layer's services (path/path_services.h) answered by this layer, for a program that has
// it: a path's attributes through the installed ReparseProvider, reparse points through
// ReparsePoints::GetReparsePointInfo, volume GUID paths through VolumeInfo::getVolumeGuid and its
// cache, a volume's file-system kind through VolumeInfo::getVolInfo (the restore-target side). The
// full path name of a relative path stays the path layer's own. Until a program installs them, the
// path layer, the path probes and the mount-path walk use the path layer's stand-in.
//
// Thread safety: install once at start-up, before other threads ask about paths.
#pragma once

void install_winfs_path_services();
