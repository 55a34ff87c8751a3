#include "dirrec/mapiwalk.h"

#include <gtest/gtest.h>

#include <memory>

#include "dirrec/direlem.h"

namespace {

TEST(mapiwalk, a_walk_without_session_yields_nothing_and_keeps_its_position) {
  ELEMID id(upath("\\Mailbox - Ann\\Inbox", 2));
  std::unique_ptr<treewalk> walk(new mapiwalk(id));
  id.setpath(upath("\\Mailbox - Bob", 2));  // the walk holds a copy
  EXPECT_STREQ(static_cast<mapiwalk&>(*walk).position().getpath().image("\\").c_str(), "\\Mailbox - Ann\\Inbox");
  EXPECT_EQ(static_cast<mapiwalk&>(*walk).position().getkind(), ELEMID::KIND_PATH);

  upath root = walk->root();
  EXPECT_TRUE(root.isempty());
  EXPECT_EQ(root.kind(), 2);  // Windows

  DIRELEM element;
  element.set_file_name("untouched");
  EXPECT_FALSE(walk->getnext(element));
  EXPECT_FALSE(walk->getnext(element));
  EXPECT_STREQ(element.get_file_name().c_str(), "untouched");
  EXPECT_EQ(element.get_kind(), 0);
  EXPECT_EQ(walk->count(), 0);
  EXPECT_TRUE(walk->errortext().isempty());
}

}  // namespace
