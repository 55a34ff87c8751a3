// Ties the virtual device registry to the estate: with the resolver installed, CreateEx accepts
// only instances that this host ($QKSQL_SIM_HOST, else the estate's default host) has in the
// estate at $QKSQL_SIM_ROOT; and the client calls see the fault points "vdi.create" and
// "vdi.config". The SMO helper builds install both when they load. Any thread.
#pragma once

namespace sim {

void install_vdi_resolver();

}  // namespace sim
