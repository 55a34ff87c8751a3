#include "standins/win/mapi_standin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "standins/win/com.h"
#include "standins/win/winapi.h"

namespace {

TEST(mapi_standin, the_module_exports_the_fifteen_names) {
  uint32_t error = 0;
  EXPECT_EQ(mapi_standin::load("other.dll", error), nullptr);
  EXPECT_EQ(error, 126u);
  void* module = mapi_standin::load("mapi32.dll", error);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(error, 0u);
  for (const char* name :
       {"MAPILogonEx", "MAPIInitialize", "MAPIUninitialize", "MAPIAllocateBuffer", "MAPIAllocateMore", "MAPIFreeBuffer",
        "OpenStreamOnFile", "OpenTnefStreamEx", "UlRelease@4", "FreeProws@4", "HrQueryAllRows@24", "FreePadrlist@4",
        "HrGetOneProp@12", "HrSetOneProp@8", "MAPIAdminProfiles@8"})
    EXPECT_NE(mapi_standin::get_proc_address(module, name), nullptr) << name;
  // Clearing the last error first means that the 127 checked below can only come from this lookup.
  SetLastError(0);
  EXPECT_EQ(mapi_standin::get_proc_address(module, "UlRelease"), nullptr);  // the decorated name only
  EXPECT_EQ(GetLastError(), 127u);
  // The handle obtained before the export was hidden stays usable, and the name is found again
  // after reset.
  mapi_standin::hide_export("MAPIInitialize");
  EXPECT_EQ(mapi_standin::get_proc_address(module, "MAPIInitialize"), nullptr);
  mapi_standin::reset();
  EXPECT_NE(mapi_standin::get_proc_address(module, "MAPIInitialize"), nullptr);
}

TEST(mapi_standin, buffers_allocated_onto_a_buffer_go_with_it) {
  uint32_t error = 0;
  void* module = mapi_standin::load("mapi32.dll", error);
  auto allocate = reinterpret_cast<LPMAPIALLOCATEBUFFER>(mapi_standin::get_proc_address(module, "MAPIAllocateBuffer"));
  auto more = reinterpret_cast<LPMAPIALLOCATEMORE>(mapi_standin::get_proc_address(module, "MAPIAllocateMore"));
  auto release = reinterpret_cast<LPMAPIFREEBUFFER>(mapi_standin::get_proc_address(module, "MAPIFreeBuffer"));
  void* head = nullptr;
  ASSERT_EQ(allocate(16, &head), 0);
  for (int i = 0; i < 3; ++i) {
    void* part = nullptr;
    ASSERT_EQ(more(32, head, &part), 0);
    // Writing all 32 bytes touches the full length of each part; the parts are never freed on
    // their own, only through the head.
    memset(part, 0xAB, 32);
  }
  EXPECT_EQ(release(head), 0u);  // the leak check holds the parts to it
  EXPECT_EQ(release(nullptr), 0u);
}

TEST(mapi_standin, the_system_memory_stream_grows_and_seeks) {
  IStream* stream = nullptr;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 64);
  ASSERT_EQ(CreateStreamOnHGlobal(block, 1, &stream), 0);
  uint32_t count = 0;
  EXPECT_EQ(stream->Write("hello world", 11, &count), 0);
  uint64_t at = 0;
  // The end is counted from the 11 bytes written, not from the 64-byte block, so 11 - 5 = 6.
  // Asking for 7 bytes there yields the 5 that are left, and the zero-filled array ends the text.
  EXPECT_EQ(stream->Seek(-5, STREAM_SEEK_END, &at), 0);
  EXPECT_EQ(at, 6u);
  char out[8] = {};
  EXPECT_EQ(stream->Read(out, 7, &count), 0);
  EXPECT_EQ(count, 5u);
  EXPECT_STREQ(out, "world");
  EXPECT_EQ(stream->Seek(-1, STREAM_SEEK_SET, &at), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(stream->Release(), 0u);  // frees the block too
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, 1, nullptr), E_POINTER);
}

}  // namespace
