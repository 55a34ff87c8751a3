/*
 * Checks creation by class id: one case creates the virtual device set and releases it, the other
 * expects refusals for an unknown class, an unknown interface, another context and an outer
 * object.
 */
#include "standins/win/com.h"

#include <gtest/gtest.h>

#include "vdi/vdi.h"

namespace {

TEST(com, creates_the_virtual_device_set_for_its_class_and_interface) {
  IClientVirtualDeviceSet2* set = nullptr;
  ASSERT_EQ(0, CoCreateInstance(CLSID_MSSQL_ClientVirtualDeviceSet, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IClientVirtualDeviceSet2, reinterpret_cast<void**>(&set)));
  ASSERT_NE(nullptr, set);
  // A count of 0 shows that the caller got the only reference.
  EXPECT_EQ(0u, set->Release());
}

TEST(com, refuses_what_no_stand_in_serves) {
  const GUID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // Starts non-null so that the check below proves a refused call clears it.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(REGDB_E_CLASSNOTREG,
            CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IClientVirtualDeviceSet2, &object));
  EXPECT_EQ(nullptr, object);
  EXPECT_EQ(E_NOINTERFACE,
            CoCreateInstance(CLSID_MSSQL_ClientVirtualDeviceSet, nullptr, CLSCTX_INPROC_SERVER, unknown, &object));
  EXPECT_EQ(REGDB_E_CLASSNOTREG,
            CoCreateInstance(CLSID_MSSQL_ClientVirtualDeviceSet, nullptr, 0x4, IID_IClientVirtualDeviceSet2, &object));
  // Any non-null pointer will do, as it is refused unused.
  IUnknown* outer = reinterpret_cast<IUnknown*>(&object);
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(CLSID_MSSQL_ClientVirtualDeviceSet, outer, CLSCTX_INPROC_SERVER,
                                                    IID_IClientVirtualDeviceSet2, &object));
}

}  // namespace
