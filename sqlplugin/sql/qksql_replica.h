// qksql_replica: one availability-group replica as the SMO queries report it: name, the call-back
// port of its plug-in, host name, and the availability mode, role and connection mode (stored
// lower-cased) and backup priority. Filled by one thread, then read; the selected mark and the
// resolved address are the driver thread's.
#pragma once

#include <cstdint>

#include "base/countptr.h"
#include "base/refcounter.h"
#include "text/ustring.h"

QK_HANDLE(qksql_replica);

class qksql_replica : public countptr {
 public:
  QK_ALLOC_TAG("qksql_replica")

  qksql_replica(const ustring& name, int32_t port, const ustring& host) : name_(name), port_(port), host_(host) {}

  void set_availability_mode(const ustring& mode) { availability_mode_ = mode.lower(); }
  void set_backup_priority(double priority) { backup_priority_ = priority; }
  void set_role(const ustring& role) { role_ = role.lower(); }
  void set_connection_mode(const ustring& mode) { connection_mode_ = mode.lower(); }

  bool is_primary() const { return role_.equals(ustring("primary")); }
  ustring get_name() const { return name_; }
  int32_t get_port() const { return port_; }
  ustring get_host() const { return host_; }
  ustring get_availability_mode() const { return availability_mode_; }
  ustring get_secondary_connection_mode() const { return connection_mode_; }
  ustring get_role() const { return role_; }
  double get_backup_priority() const { return backup_priority_; }
  // Chosen for a backup or a recovery.
  bool is_selected() const { return selected_; }
  void set_selected() { selected_ = true; }
  // The host's first address as text without a port, resolved once; empty when the host does not
  // resolve.
  ustring get_ip_address();

 private:
  ustring name_;
  int32_t port_;
  ustring host_;
  ustring availability_mode_;
  ustring role_;
  ustring connection_mode_;
  double backup_priority_ = 0;
  bool selected_ = false;
  ustring ip_address_;
};
