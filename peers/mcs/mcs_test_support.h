// Tests and benchmarks of the agent protocol against the administrator-server stand-in: a payload
// that is read as a stream (not contiguous, its size known or not), the bytes every payload here is
// made of, and a message whose text has an exact size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "agent/agent_message.h"
#include "file/filezero.h"

namespace mcs_test {

// The payload byte at an offset: a pattern with a period that is no power of two, so a chunk
// that lands at the wrong place shows in a digest.
inline char payload_byte(int64_t offset) { return static_cast<char>((offset % 251) * 7 + 3); }

inline std::string payload_bytes(int64_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  for (int64_t i = 0; i < length; ++i) out[static_cast<size_t>(i)] = payload_byte(i);
  return out;
}

// A payload read as a stream: length bytes of the pattern through readfilenext, its size reported
// as reported (0: not known), and a failure state to report when asked.
class payload_stream : public filezero {
 public:
  payload_stream(int64_t length, int64_t reported, bool fails = false)
      : filezero(0), length_(length), reported_(reported), fails_(fails) {
    for (int i = 0; i < kPeriod * 2; ++i) pattern_[i] = payload_byte(i);
  }
  int32_t size() const override { return static_cast<int32_t>(std::min<int64_t>(reported_, 0x7FFFFFFF)); }
  fileoffset size64() const override { return reported_; }
  int32_t readfilenext(int32_t n, void* dst) override {
    const int32_t got = static_cast<int32_t>(std::min<int64_t>(n, length_ - position_));
    char* out = static_cast<char*>(dst);
    for (int32_t done = 0; done < got;) {
      const int32_t at = static_cast<int32_t>((position_ + done) % kPeriod);
      const int32_t piece = std::min(got - done, kPeriod);
      memcpy(out + done, pattern_ + at, static_cast<size_t>(piece));
      done += piece;
    }
    position_ += got;
    return got;
  }
  bool failed(int32_t) override { return fails_; }

 private:
  static constexpr int kPeriod = 251;
  char pattern_[kPeriod * 2];
  int64_t length_, reported_, position_ = 0;
  bool fails_;
};

inline fileref stream_of(int64_t length, int64_t reported, bool fails = false) {
  fileref f;
  f.attach(new payload_stream(length, reported, fails));
  return f;
}

// A message of the command whose one-line text is exactly size bytes (an attribute "pad" makes up
// the length), asking for an acknowledgement when ack is set.
inline agent_messagep message_of_size(const char* command, int64_t size, bool ack) {
  agent_messagep m(new agent_message(ustring(command)));
  if (ack) m->set("ack", "yes");
  m->set("pad", "");
  const int64_t bare = m->write_to_file("", false).size64();
  m->set("pad", ustring(std::string(static_cast<size_t>(size - bare), 'p')));
  return m;
}

}  // namespace mcs_test
