// The vocabulary of the control channel: the 65 message type names and the 147 attribute names,
// each a number (its place in the table) and the text sent on the wire. Both tables are data in
// ctl_names.cpp; a name is found again through a map filled once on first use.
//
// Thread safety: pure; the maps are filled under a one-time initialisation and only read after.
#pragma once

#include <cstdint>

#include "text/ustring.h"

namespace ctl_names {

// The name of a message type or attribute number; null outside the table.
const char* type_name(int32_t number);
const char* attr_name(int32_t number);
// The number of a name (letter case ignored); -1 when the table has no such name.
int32_t type_number(const char* name);
int32_t attr_number(const char* name);

}  // namespace ctl_names

// Message types: the element name of a control message.
struct ctl_mtype {
  enum : int32_t {
    none = 0, error, greeting, browse_contents, list_snapup_contents, sessionprogress, status_wrapup_summary,
    status_get, cancel, pause, resume, snapup, restore, validate, perform_command_loop, workorder_received,
    agent_status, mcs_status, hfs_status, activation, adhoc_request, plugin_list, plugin, plugin_description,
    workorder_list, workorder_status, connect_notify, recv_timeout_notify, send_timeout_notify, disconnect_notify,
    subprocess_exit_notify, shutdown_connection, ctl_man_exit, ctl_assist_exit, start_progress_qktar,
    stop_progress_qktar, list_snapups, query_cache, progress_request, progress_response, vaxo_version_status,
    vaxo_workorder_exchange, vaxo_notify, vaxo_signoff, remote_forward, update_fc_status, ctl_remote_exit,
    get_settings, change_settings, backint_start, backint_end, send_max_changed_date, federate_clients, cid_query,
    secondary_session_ticket, ctl_event, ctl_request, tvp_start_backup_session, tvp_start_recover_session,
    tvp_end_session, tvp_abort_session, tvp_update_session_progress, tvp_set_log_options, tvp_log_message,
    end_of_mtype_enum
  };
};

// Attribute names. errno_ is the attribute "errno" (58), next to errno_attr (14).
struct ctl_attr {
  enum : int32_t {
    none = 0, error, cid, pid, pidnum, wid, mid, work, path, status, description, version, processid, ack,
    errno_attr, errdesc, ip, warning_count, error_count, fatal_count, last_connect, connect_retries,
    total_connect_retries, allowadhocfileselection, allowuserinitiatedsnapups, count, maxelems, key,
    cumlative_duration, timestamp, sessionid, paused, priority, time, ticket, numbytes, newbytes, startUTC,
    finishUTC, errorcode, exitcode, errormessage, errorrealm, targetwid, conn_key, bytes, estimatedbytes, filename,
    server_name, id, pluginname, pid_ordinal, exe, interface_, desc, sccrestore, sccvalidate, incomplete, errno_,
    filesize, msgver, browsetimeout, requestfrom, targetCid, phaseName, type, vcCid, targetUUID, port, msgverres,
    popup, confirm, inprogress, checkbacksecs, cancel, ticketid, initiator_agent_ip, remote_agent_ip,
    remote_agent_port, client_id, client_name, remote_agent_cid, backuponbattery, backuponwireless, notifycode,
    notifystrarg, max_changed_date, max_message_size, msgver2, browseclientlogssubdir, ignoresize, supportbundle,
    customaction, env_locale_cs, uninit, orig_zel_name, catalogdirectives, requestwid, push_update_pre_restart,
    inherit_dataset, vorsasid, backuptime, original_backuptime, filter_label, ctlport, mcs_version, use_filters,
    supports_filters, last_ctl_man_key, originapp, trigger, reason, server_hostname, client_hostname, backup_type,
    backup_level, policy_backup, policy_name, media_pool, attributes, jobid, browse_time, retention_time,
    saveset_name, params, param, saveset_id, device_type, device_hostname, device_path, device_block_size,
    device_fd, bytes_done, files_done, recover_type, cloneid, saveset_time, saveset_client, saveset_size,
    saveset_nclones, total_bytes, total_files, log_level, send_to_server, log_message, keepalive, end_of_attr_enum
  };
};
