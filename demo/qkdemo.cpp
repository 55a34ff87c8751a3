// A small tour of the client library as it stands: counted objects and handles, shared strings,
// a locked table, a worker thread fed through a wait queue, SHA-1 digests, dates, the tagged
// allocator's statistics and, with --cancel, the cancel event. It starts through the application
// object as every program of the product does. It grows into the backup and restore
// run on the simulated instance as the plug-in is built.
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/countptr.h"
#include "base/exitcodes.h"
#include "base/hashcode.h"
#include "base/memman.h"
#include "base/refcounter.h"
#include "base/runstage.h"
#include "base/shared_ptr.h"
#include "base/tassoc.h"
#include "options/uapp.h"
#include "platform/mutex.h"
#include "platform/threadbase.h"
#include "platform/waitqueue.h"
#include "text/datetime.h"
#include "text/format.h"
#include "text/ustring.h"

namespace {

class demo_item : public countptr {
 public:
  QK_ALLOC_TAG("demo_item")
  explicit demo_item(const char* name) : name(name) {}
  ustring name;
};
QK_HANDLE(demo_item);

// One database to look at, handed to the worker through the queue.
class database_job : public component {
 public:
  QK_ALLOC_TAG("database_job")
  explicit database_job(const ustring& name) : name(name) {}
  ustring name;
};

// Takes jobs until the queue is terminated and records each database's digest in the table.
class digest_worker : public threadbase {
 public:
  digest_worker(waitqueue& jobs, tassoc<ustring, ustring>& digests)
      : threadbase("digest"), jobs_(jobs), digests_(digests) {}
  ~digest_worker() override { join(); }

  void body() override {
    for (;;) {
      bool terminated = false;
      componentp next = jobs_.wait_pop(terminated);
      if (next.isnull()) {
        if (terminated) return;
        continue;
      }
      auto* job = static_cast<database_job*>(next.get());
      hashcode digest;
      lowhash::hash_buffer(digest, job->name.c_str(), job->name.bytelength());
      digests_.set(job->name, digest.to_hex());
    }
  }

 private:
  waitqueue& jobs_;
  tassoc<ustring, ustring>& digests_;
};

void run_worker() {
  const char* names[] = {"master", "model", "msdb", "Sales", "sales"};
  waitqueue jobs(1, 0);
  tassoc<ustring, ustring> digests;
  {
    digest_worker worker(jobs, digests);
    worker.start();
    for (const char* n : names) jobs.push(new database_job(n));
    jobs.terminate();
  }
  // Names are keys without regard to letter case: "Sales" and "sales" are one database.
  printf("%s: %d databases digested by a worker thread\n", datetime::now().to_ustring(true).c_str(), digests.size());
  for (const char* n : names) printf("  %-8s %s\n", n, digests.get(n).c_str());
}

void run_tour() {
  demo_itemp item(new demo_item("master"));
  std::vector<demo_itemp> holders(1000, item);
  printf("counted object '%s': %d references after 1000 copies\n", item->name.c_str(), item->refcount());
  holders.clear();
  printf("after the copies are gone: %d\n", item->refcount());

  ustring text("hello, world");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([text] {
      for (int i = 0; i < 100000; ++i) {
        ustring copy = text;
        (void)copy;
      }
    });
  for (auto& t : threads) t.join();
  printf("shared string '%s' (%d bytes) copied 400000 times on 4 threads; body references now %d\n", text.c_str(),
         text.bytelength(), text.body()->refcount());

  run_worker();

  auto shared = pellox::shared_ptr<std::vector<int>>::make_combined(3, 7);
  auto second = shared;
  printf("shared_ptr: %d holders of a vector of %zu\n", shared.use_count(), shared->size());

  printf("allocator: %llu bytes in use, peak %llu (non-zero only under MEMMAN=STATS or CHECK)\n",
         (unsigned long long)memman::curbytes(), (unsigned long long)memman::maxbytes());
}

// The demo as a program of the product: started, run and taken down by the application object.
class demo_app : public uapp {
 public:
  demo_app(int argc, char** argv) : uapp(argc, argv) {}

  int32_t run() override {
    bool cancel_requested = false;
    for (int i = 1; i < argc(); ++i) cancel_requested = cancel_requested || strcmp(argv()[i], "--cancel") == 0;
    printf("%s version %s\n", short_name().c_str(), get_version_text().c_str());
    run_tour();
    if (cancel_requested) {
      cancel();
      printf("after cancel: stage %d, exit code 0x%08x, cancel event %s\n", runstage::stage(),
             (unsigned)runstage::exit_code(), wait_for_cancel(1) ? "set" : "not set");
    }
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  demo_app app(argc, argv);
  // Memory mode, crash handler, cancel on SIGINT and SIGTERM, the process-wide objects and the logs.
  app.init(argc > 0 ? argv[0] : "qkdemo", buildinfo::KIND_RELEASE);
  // The process ends with its run status: a cancelled run does not report success.
  return app.finish(app.saferun());
}
