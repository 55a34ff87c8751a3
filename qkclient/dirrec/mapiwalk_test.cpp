#include "dirrec/mapiwalk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// The walks here never touch their element (the test checks it); its type comes with the directory
// records.
unsigned char element_block[64];
DIRELEM& element() { return *reinterpret_cast<DIRELEM*>(element_block); }

TEST(mapiwalk, a_walk_without_session_yields_nothing_and_keeps_its_position) {
  ELEMID id(upath("\\Mailbox - Ann\\Inbox", 2));
  std::unique_ptr<treewalk> walk(new mapiwalk(id));
  id.setpath(upath("\\Mailbox - Bob", 2));  // the walk holds a copy
  EXPECT_STREQ(static_cast<mapiwalk&>(*walk).position().getpath().image("\\").c_str(), "\\Mailbox - Ann\\Inbox");
  EXPECT_EQ(static_cast<mapiwalk&>(*walk).position().getkind(), ELEMID::KIND_PATH);

  upath root = walk->root();
  EXPECT_TRUE(root.isempty());
  EXPECT_EQ(root.kind(), 2);  // Windows

  memset(element_block, 0x5a, sizeof element_block);
  EXPECT_FALSE(walk->getnext(element()));
  EXPECT_FALSE(walk->getnext(element()));
  for (unsigned char byte : element_block) ASSERT_EQ(byte, 0x5a);
  EXPECT_EQ(walk->count(), 0);
  EXPECT_TRUE(walk->errortext().isempty());
}

}  // namespace
