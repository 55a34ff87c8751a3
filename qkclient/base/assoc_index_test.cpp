#include "base/assoc_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct element {
  uint32_t hash;
  int id;
};

uint32_t read_hash(const void* e) { return static_cast<const element*>(e)->hash; }

const element* find(const assoc_index& index, const element& e) {
  return static_cast<const element*>(
      index.find(e.hash, [&](void* p) { return static_cast<const element*>(p)->id == e.id; }));
}

// Elements are added, found, removed and added again under hashes that spread well, that are all
// one (every element a candidate of every search), and that all start their search at the last slot
// (so every search wraps round the end), at every capacity the index passes through.
TEST(assoc_index, finds_every_element_under_any_spread_of_hashes) {
  struct rule {
    const char* name;
    uint32_t (*hash)(int);
  } rules[] = {
      {"spread", [](int i) { return static_cast<uint32_t>(i) * 2654435761u; }},
      {"one hash", [](int) { return 0x12345678u; }},
      {"last slot", [](int i) { return 0xFFFFFF80u | static_cast<uint32_t>(i & 0x7F); }},
  };
  constexpr int kCount = 600;
  for (const rule& r : rules) {
    SCOPED_TRACE(r.name);
    std::vector<element> elements;
    for (int i = 0; i < kCount; ++i) elements.push_back({r.hash(i), i});
    assoc_index index(&read_hash);
    EXPECT_FALSE(index.active());
    EXPECT_EQ(find(index, elements[0]), nullptr);
    ASSERT_TRUE(index.start(1));
    for (element& e : elements) {
      ASSERT_TRUE(index.reserve_one());
      index.insert(e.hash, &e);
      ASSERT_LE(index.size(), index.capacity() - index.capacity() / 8);
    }
    EXPECT_EQ(index.size(), static_cast<uint32_t>(kCount));
    EXPECT_GE(index.size() * 12, index.capacity() * 7);  // at least 7/12 in use after growing
    EXPECT_EQ(index.bytes(), index.capacity() * (sizeof(void*) + 1) + 8);
    for (element& e : elements) ASSERT_EQ(find(index, e), &e) << e.id;

    for (int i = 0; i < kCount; i += 2) index.erase(elements[i].hash, &elements[i]);
    for (const element& e : elements) ASSERT_EQ(find(index, e), e.id % 2 ? &e : nullptr) << e.id;
    // Deleted slots are taken again or cleared out: churn at a steady size does not grow it.
    const uint32_t capacity = index.capacity();
    for (int round = 0; round < 15; ++round) {
      const int first = 2 * (round % 3) * 100;
      for (int i = first; i < first + 200; i += 2) {
        ASSERT_TRUE(index.reserve_one());
        index.insert(elements[i].hash, &elements[i]);
      }
      for (int i = first; i < first + 200; i += 2) index.erase(elements[i].hash, &elements[i]);
    }
    EXPECT_EQ(index.capacity(), capacity);
    for (const element& e : elements) ASSERT_EQ(find(index, e), e.id % 2 ? &e : nullptr) << e.id;

    // Emptied, it shrinks back.
    for (int i = 1; i < kCount; i += 2) index.erase(elements[i].hash, &elements[i]);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_LE(index.capacity(), 16u);
    index.release();
    EXPECT_FALSE(index.active());
    EXPECT_EQ(index.bytes(), 0u);
  }
}

}  // namespace
