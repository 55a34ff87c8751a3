// qksql_availability_group: the AlwaysOn availability group a work order runs on, held by the
// work-order driver and handed to each database task of the work order, empty when the work order
// runs on no group. Its replica choice, the waits for the other replicas and the group's restore
// and recovery steps come with the availability-group code; the task machinery only carries it.
#pragma once

#include "base/countptr.h"
#include "base/refcounter.h"

QK_HANDLE(qksql_availability_group);

class qksql_availability_group : public countptr {
 public:
  QK_ALLOC_TAG("qksql_availability_group")
};
