// WMI: facts about the machine from Windows Management Instrumentation: the domain (or workgroup)
// and machine name, a description of the computer, its BIOS, disk drives and partitions as XML
// (the <Machine> document), whether it is a VMware virtual machine (with its BIOS UUID), and the
// volumes with data deduplication. Every failure gives an empty answer; nothing is thrown. Bit
// 0x8000 of debug word 21 switches every query off (for machines where WMI hangs); bit 0x400000 of
// word 19 turns on the developer traces.
//
// Thread safety: each operation initialises COM on the calling thread for its own duration. One
// object belongs to one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "file/fileref.h"
#include "path/upath.h"
#include "text/ustring.h"
#include "xml/xml_message.h"

class WMI {
 public:
  // Builds the five elements and fills them from WMI unless it is switched off.
  WMI();
  ~WMI();
  WMI(const WMI&) = delete;
  WMI& operator=(const WMI&) = delete;

  // "domain\machine" (the workgroup in place of the domain); empty when they cannot be read.
  static ustring get_domain_and_machine();
  // True on a VMware virtual machine, with the BIOS UUID: the serial number's hex digits after
  // "VMware-", in lower case. a and b are always 0.
  static bool detect_vmware(int32_t& a, int32_t& b, ustring& uuid);
  // The volumes with deduplication enabled, as Windows paths.
  static std::vector<upath> get_dedup_volume_list();

  // The XML texts of bios, system, physical drives, logical disks and partitions, in this order.
  ustring system_text();
  // The same texts between "<Machine>" and "</Machine>" in a list of blocks.
  fileref system_file();

  const xml_messagep& system() const { return system_; }
  const xml_messagep& bios() const { return bios_; }
  const xml_messagep& logical_disks() const { return logical_disks_; }
  const xml_messagep& partitions() const { return partitions_; }
  const xml_messagep& physical_drives() const { return physical_drives_; }
  int64_t drive_count() const { return drive_count_; }
  int64_t partition_count() const { return partition_count_; }
  int64_t logical_disk_count() const { return logical_disk_count_; }

  // The uuid of a BIOS serial number: true when it begins with "VMware-"; the rest without blanks
  // and "-", in lower case.
  static bool vmware_uuid(const ustring& serial, ustring& uuid);

 private:
  xml_messagep system_;
  xml_messagep bios_;
  xml_messagep logical_disks_;
  xml_messagep partitions_;
  xml_messagep physical_drives_;
  int64_t drive_count_ = 0;
  int64_t partition_count_ = 0;
  int64_t logical_disk_count_ = 0;
};
