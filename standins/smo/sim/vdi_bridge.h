// Ties the virtual device registry to the estate: with the resolver installed, CreateEx accepts
// only instances that this host ($QKSQL_SIM_HOST, else the estate's default host) has in the
// estate at $QKSQL_SIM_ROOT. The SMO helper builds install it when they load. Any thread.
#pragma once

namespace sim {

void install_vdi_resolver();

}  // namespace sim
