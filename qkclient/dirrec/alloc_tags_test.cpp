// The memory manager's statistics mode is process-wide and set once: the tags are checked in a
// child process that exits 0 when every check holds.
#include <gtest/gtest.h>

#include "base/memman_internal.h"
#include "base/memman_test_support.h"
#include "dirrec/direlem.h"
#include "dirrec/mapistream.h"
#include "dirrec/mapiwalk.h"

namespace {

void dirrec_tags_child() {
  memman_test_support::child_env env;
  memman::initialize(memman::MODE_STATS, "dirrec_test");
  delete new mapiwalk(ELEMID(upath("\\Inbox", 2)));
  delete new mapistream;
  delete new DIRELEM;
  delete new dirrec(45);
  delete new unix_dirrec(1);
  delete new dephash_dirrec;
  for (const char* tag : {"mapiwalk", "mapistream", "DIRELEM", "dirrec", "unix_dirrec", "dephash_dirrec"}) {
    const memman::detail::allocstats* r = memman::detail::find_record(tag, false);
    CHILD_CHECK(r != nullptr);
    CHILD_CHECK_EQ(r->newcall, 1.0);
    CHILD_CHECK_EQ(r->frecall, 1.0);
  }
  env.pass();
}

TEST(dirrec, allocations_carry_the_class_tag) { IN_CHILD(dirrec_tags_child); }

}  // namespace
