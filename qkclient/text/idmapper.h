// idmapper: hands out numbers for names, in the order the names are first asked for, starting at a
// given number; the account-name emulation of the directory records keeps its users and groups in
// two of them. A walk visits the entries in name order. formatcallback lists them as "number:name"
// lines.
// Thread safety: every operation holds the mapper's own lock for its whole duration, the calls of a
// walk's callback included, so a callback must not call back into the same mapper.
#pragma once

#include <map>
#include <mutex>

#include "text/format.h"
#include "text/ustring.h"

// Orders names by their bytes, compared as unsigned values (letter case counts).
struct less_ustring {
  bool operator()(const ustring& a, const ustring& b) const { return a.compare(b) < 0; }
};

template <class K, class V, class Less>
class idmapper {
 public:
  // What a walk calls for each entry.
  class callback {
   public:
    virtual void call(const K& name, V id) = 0;
    virtual ~callback() = default;
  };

  explicit idmapper(V first = V()) : next_(first) {}
  idmapper(const idmapper&) = delete;
  idmapper& operator=(const idmapper&) = delete;

  // The name's number; a new name gets the next number.
  V get_id(const K& name) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = map_.lower_bound(name);
    if (it != map_.end() && !Less()(name, it->first)) return it->second;
    V id = next_++;
    map_.emplace_hint(it, name, id);
    return id;
  }
  // False when the name has no number yet.
  bool find(const K& name, V& id) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = map_.find(name);
    if (it == map_.end()) return false;
    id = it->second;
    return true;
  }
  void walk(callback& visit) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [name, id] : map_) visit.call(name, id);
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    map_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::map<K, V, Less> map_;
  V next_;
};

using name_idmapper = idmapper<ustring, unsigned int, less_ustring>;

// Collects "%d:%s\n" of number and name for every entry a walk shows it.
class formatcallback : public name_idmapper::callback {
 public:
  void call(const ustring& name, unsigned int id) override {
    text_ = text_ + format_string("%d:%s\n", static_cast<int>(id), name.c_str());
  }
  ustring get_text() const { return text_; }

 private:
  ustring text_;
};
