/*
 * Runs the 16 possible chunk values against tables of expected names, tests and entry sizes, then
 * checks which kinds accept the directory flag.
 */
#include "storage/chunktype.h"

#include <gtest/gtest.h>

#include <string>

#include "base/debug.h"
#include "base/exceptions.h"

namespace {

TEST(chunktype, every_value) {
  const char* images[16] = {"encrypted", "atomic",  "rwheader",     "recipe8",     "extatomic", "empty",
                            "recipe2",   "recipe4", "unknown",      "atomic(dir)", "unknown",   "recipe8(dir)",
                            "unknown",   "unknown", "recipe2(dir)", "recipe4(dir)"};
  // Indexed by the low three bits, since the directory bit does not change the entry size.
  const uint32_t entries[8] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 28, 0xFFFFFFFF, 0xFFFFFFFF, 22, 24};
  for (int k = 0; k < 16; ++k) {
    SCOPED_TRACE(k);
    const chunktype c(k);
    EXPECT_STREQ(c.image().c_str(), images[k]);
    EXPECT_EQ(c.isdir(), k == 9 || k == 11 || k == 14 || k == 15);
    EXPECT_EQ(c.isatomlike(), k == 0 || k == 1 || k == 4 || k == 9);
    EXPECT_EQ(c.isrecipe(), (k & 7) == 3 || (k & 7) == 6 || (k & 7) == 7);
    EXPECT_EQ(c.isatomic(), (k & 7) == 1);
    EXPECT_EQ(c.recipeEntrySize(), entries[k & 7]);
  }
  // Only the low four bits are kept: 0x1B & 0x0F = 0x0B, recipe8 with the directory bit.
  EXPECT_EQ(chunktype(0x1B).value(), 0x0B);
  EXPECT_TRUE(chunktype(0x1B).isrecipe8());
}

TEST(chunktype, directory_flag) {
  chunktype c(3);
  c.setDir();
  EXPECT_EQ(c.value(), 11);
  // Registered under the name that setDir's assertion uses, so the assertion throws here; the
  // removal at the end keeps later tests unaffected.
  debug::addsrcfileexception("chunktype", MSG_ERR_INVALID_PARAMETERS);
  for (int k : {0, 2, 4, 5}) {
    chunktype plain(k);
    EXPECT_THROW(plain.setDir(), server_exception) << k;
    EXPECT_EQ(plain.value(), k);
  }
  debug::removesrcfileexception("chunktype");
}

}  // namespace
