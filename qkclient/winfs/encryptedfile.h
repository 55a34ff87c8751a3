// encryptedfile: the raw reader and writer of an encrypted file for the backup-stream file. The
// raw interface calls back for each piece of the file's raw form and returns only when the whole
// file has passed, so a worker thread runs the raw call and the callbacks hand pieces to the
// stream's thread through a queue of two pieces: readchunk takes from it (backup), writechunk puts
// into it (restore). closefile ends the transfer and always returns: it wakes the worker wherever
// it waits (a full queue, the end of the transfer) before it waits for it.
//
// Thread safety: two threads meet here, the stream's (openfile, readchunk, writechunk, closefile)
// and the worker (body and the callbacks). They share only the queue (its own lock), the callback
// answer and end flag (atomics) and the two semaphores. The raw interface is bound once per process
// under a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/countptr.h"
#include "path/upath.h"
#include "platform/mutex.h"
#include "platform/threadbase.h"
#include "platform/waitqueue.h"
#include "standins/win/efs_raw.h"

class encryptedfile : public threadbase {
 public:
  QK_ALLOC_TAG("encryptedfile")

  // Windows error codes the callers tell apart.
  enum : int32_t {
    ERROR_ACCESS_DENIED = 5,
    ERROR_OPEN_FAILED = 110,
    ERROR_PROC_NOT_FOUND = 127,
    ERROR_BAD_DEVICE = 1200,
  };

  // One piece of raw data.
  class qelem : public component {
   public:
    QK_ALLOC_TAG("component")
    qelem(const void* p, uint32_t n) : data(static_cast<const char*>(p), static_cast<const char*>(p) + n) {}
    std::vector<char> data;
    int64_t position = 0;  // bytes already consumed
  };

  encryptedfile();
  ~encryptedfile() override;

  // Opens the file for a raw read (write false) or a raw write and starts the worker: 0, or the
  // Windows error (the system's last error is set to it). A second open answers 110, a raw
  // interface that cannot be bound 127.
  int32_t openfile(const upath& path, bool write);
  // Copies up to bufsize bytes of the raw form into buf; false when nothing was copied.
  bool readchunk(void* buf, uint32_t* count, uint32_t bufsize);
  // Queues bytecount bytes of raw form (waiting while two pieces wait); 0 bytes: true, nothing.
  bool writechunk(const void* buf, uint32_t bytecount);
  // Ends the transfer, waits for the worker and answers the raw call's result.
  int32_t closefile();
  // Stops an open transfer early and waits for the worker.
  void abort();
  // The two 32-bit halves of the file size read at the open for backup.
  void filesize(uint32_t* high, uint32_t* low) const;

  void body() override;
  // The callbacks of the raw interface, on the worker's thread.
  int32_t read_callback_helper(const unsigned char* data, uint32_t length);
  int32_t write_callback_helper(unsigned char* buffer, uint32_t* length);

  bool is_open() const { return m_pvContext.load() != nullptr; }
  int32_t result() const { return result_; }

  // The thread-name counter; the next open is named "encr" and its value modulo 256 in hex.
  static uint32_t name_counter();
  // Drops the process's binding, so that the next open binds the raw interface again (tests).
  static void forget_binding();

 private:
  // Takes up to n bytes from the queue into dst, adding to count; false when the end was met.
  bool take(char* dst, uint32_t n, uint32_t& count);
  // Wakes the worker wherever it waits and waits for its end.
  void release_and_wait();

  std::atomic<int32_t> m_callback_retval{0};
  int32_t result_ = 0;
  bool m_write_mode = false;
  std::atomic<void*> m_pvContext{nullptr};
  waitqueue queue_{1, 2};
  std::atomic<bool> end_seen_{false};
  semaphore done_{0};
  semaphore drained_{0};
  bool running_ = false;  // the worker was started (an object carries one transfer)
  bool closed_ = false;   // closefile has waited for the worker
  const efs_raw::entry_points* raw_ = nullptr;
  int64_t m_filesize = 0;
  upath path_;
};
