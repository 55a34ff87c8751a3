// The files of the program's own certificate material, all in the process-wide certificate
// folder: every user (certificate record, saved server certificates, the control-channel listener,
// managed children) takes the paths from here so the names stay the same everywhere.
//
// Thread safety: every call may run on any thread; the folder is read and set under one lock.
#pragma once

#include "text/ustring.h"

// A copy of the process-wide certificate folder ("" until the TLS layer sets it).
ustring certificate_folder();
void set_certificate_folder(const ustring& folder);

ustring certificate_key_filename();            // "key.pem"
ustring certificate_cert_filename();           // "cert.pem"
ustring certificate_chain_filename();          // "chain.pem"
ustring certificate_federated_key_filename();  // "federated.key"

// The folder and the name joined by exactly one "/": none is added when the folder is empty or
// already ends with a separator.
ustring certificate_path_append(const ustring& folder, const char* name);
