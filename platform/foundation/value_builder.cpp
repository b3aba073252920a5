#include "platform/foundation/value_builder.h"

#include <sys/mman.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <tuple>
#include <utility>

namespace plat {

namespace {
// A large array gives its buffer back before its elements go. The C library
// merges every small block in its fast lists when a block of 64 KiB or more
// is freed; freed last, the buffer of a listing's array would do that for
// the tens of thousands of strings and objects freed just before it, and
// the next reply would find them merged. The elements wait in pages of
// their own meanwhile.
constexpr size_t kLargeArrayBytes = 64 * 1024;
struct LargeArrayDeleter {
  void operator()(const Array* array) const noexcept {
    std::unique_ptr<Array> owned(const_cast<Array*>(array));
    const size_t n = owned->size(), bytes = n * sizeof(Value);
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return;  // the plain order, then
    Value* moved = static_cast<Value*>(pages);
    for (size_t i = 0; i < n; ++i) new (&moved[i]) Value(std::move((*owned)[i]));
    owned.reset();
    for (size_t i = 0; i < n; ++i) moved[i].~Value();
    munmap(pages, bytes);
  }
};
}  // namespace

Value ValueBuilder::makeArray(size_t mark) {
  Array array(std::make_move_iterator(elements_.begin() + static_cast<ptrdiff_t>(mark)),
              std::make_move_iterator(elements_.end()));
  dropElements(mark);
  if (array.size() * sizeof(Value) < kLargeArrayBytes) return Value(std::move(array));
  return Value(std::shared_ptr<const Array>(std::make_unique<Array>(std::move(array)).release(), LargeArrayDeleter()));
}

void ValueBuilder::dropElements(size_t mark) {
  elements_.erase(elements_.begin() + static_cast<ptrdiff_t>(mark), elements_.end());
}

// The entry made in place, its text made there when the member borrows it.
// The count goes up only once the entry is whole, so a failure leaves the
// dictionary destroying exactly what was made.
void ValueBuilder::putEntry(Dictionary& d, std::string_view key, Member& m) {
  Dictionary::Entry* at = d.tail_ + d.tailSize_;
  switch (m.pending_) {
    case Member::Pending::Text:
      new (at) Dictionary::Entry(std::piecewise_construct, std::forward_as_tuple(key),
                                 std::forward_as_tuple(std::string_view(m.textBytes_, m.textLength_)));
      break;
    case Member::Pending::Number:
      new (at) Dictionary::Entry(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(m.number_));
      break;
    case Member::Pending::None:
      new (at) Dictionary::Entry(std::piecewise_construct, std::forward_as_tuple(key),
                                 std::forward_as_tuple(std::move(m.value)));
      break;
  }
  ++d.tailSize_;
}

namespace {
// Allocates a shared block with room after it for a dictionary's entries,
// so that a dictionary costs one allocation instead of two (its count and
// object, then its entries). The whole block goes back in one piece.
template <class T>
struct WithEntries {
  using value_type = T;
  using Entry = Dictionary::Entry;
  WithEntries(size_t n, Entry** storage) : entries(n), storage(storage) {}
  template <class U>
  WithEntries(const WithEntries<U>& o) : entries(o.entries), storage(o.storage) {}
  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ && alignof(Entry) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    const size_t head = (n * sizeof(T) + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
    char* p = static_cast<char*>(::operator new(head + entries * sizeof(Entry)));
    *storage = reinterpret_cast<Entry*>(p + head);
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const WithEntries<U>& o) const {
    return entries == o.entries;
  }
  size_t entries;
  Entry** storage;  // where allocate tells the storage's place
};
}  // namespace

std::shared_ptr<const Dictionary> ValueBuilder::dictionaryBlock(size_t n, Dictionary*& made) {
  Dictionary::Entry* storage = nullptr;
  // Made non-const, as the entries are put in after.
  std::shared_ptr<Dictionary> block =
      std::allocate_shared<Dictionary>(WithEntries<Dictionary>(n, &storage), Dictionary::InBlock{&storage});
  made = block.get();
  return block;
}

namespace {
thread_local std::unique_ptr<ValueBuilder> tKeptBuilder;
}  // namespace

ValueBuilder::Lease::Lease() : builder_(std::move(tKeptBuilder)) {
  if (!builder_) builder_ = std::make_unique<ValueBuilder>();
}

ValueBuilder::Lease::~Lease() {
  if (builder_->elementMark() != 0 || builder_->memberMark() != 0 || tKeptBuilder) return;
  builder_->trim();
  tKeptBuilder = std::move(builder_);
}

void ValueBuilder::trim() {
  // At most about 640 KB of elements and 1024 members stay, and no long
  // copied key.
  constexpr size_t kKeepElements = 16384, kKeepMembers = 1024, kKeepKeyBytes = 256;
  if (elements_.capacity() > kKeepElements) std::vector<Value>().swap(elements_);
  if (members_.size() > kKeepMembers) {
    std::vector<Member>().swap(members_);
    return;
  }
  for (Member& m : members_) {
    if (m.ownedKey_.capacity() > kKeepKeyBytes) std::string().swap(m.ownedKey_);
    m.value = Value();
  }
}

void ValueBuilder::discardMember(size_t mark, bool removeKey) {
  --top_;
  members_[top_].value = Value();
  members_[top_].pending_ = Member::Pending::None;
  if (!removeKey) return;
  // The discarded member sits above the range rotated, so its key stays put.
  const std::string_view key = members_[top_].key();
  for (size_t i = top_; i-- > mark;) {
    if (members_[i].key() != key) continue;
    std::rotate(members_.begin() + static_cast<ptrdiff_t>(i), members_.begin() + static_cast<ptrdiff_t>(i) + 1,
                members_.begin() + static_cast<ptrdiff_t>(top_));
    members_[--top_].value = Value();
    members_[top_].pending_ = Member::Pending::None;
  }
}

void ValueBuilder::dropMembers(size_t mark) {
  for (size_t i = mark; i < top_; ++i) {
    members_[i].value = Value();
    members_[i].pending_ = Member::Pending::None;
  }
  top_ = mark;
}

Value ValueBuilder::makeDictionary(size_t mark) {
  const size_t n = top_ - mark;
  Member* m = members_.data() + mark;
  top_ = mark;  // the values are taken below; the members stay for reuse
  for (Shape& shape : shapes_) {
    if (shape.keys.size() != n) continue;
    size_t i = 0;
    while (i < n && m[i].key() == shape.keys[i]) ++i;
    if (i != n) continue;
    Dictionary* d;
    auto block = dictionaryBlock(n, d);
    for (size_t j = 0; j < n; ++j) putEntry(*d, shape.sorted[j], m[shape.member[j]]);
    return Value(std::move(block));
  }
  if (n == 0) return Value(Dictionary());
  // Sort the members by key (stable, so of equal keys the later stays last),
  // then keep the last of each run of equal keys.
  uint32_t small[32];
  std::vector<uint32_t> large;
  uint32_t* order = small;
  if (n > 32) {
    large.resize(n);
    order = large.data();
  }
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  auto less = [m](uint32_t x, uint32_t y) { return m[x].key() < m[y].key(); };
  if (n <= 32) {
    for (size_t i = 1; i < n; ++i) {
      uint32_t v = order[i];
      size_t j = i;
      for (; j > 0 && less(v, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = v;
    }
  } else {
    std::stable_sort(order, order + n, less);
  }
  auto repeated = [&](size_t k) { return k + 1 < n && m[order[k + 1]].key() == m[order[k]].key(); };
  size_t unique = 0;
  for (size_t k = 0; k < n; ++k) unique += !repeated(k);
  Dictionary* d;
  auto block = dictionaryBlock(unique, d);
  for (size_t k = 0; k < n; ++k) {
    if (!repeated(k)) putEntry(*d, m[order[k]].key(), m[order[k]]);
  }
  if (unique == n && n >= 2 && n <= 64) learnShape(m, order, n, *d);
  return Value(std::move(block));
}

void ValueBuilder::learnShape(const Member* m, const uint32_t* order, size_t n, const Dictionary& sorted) {
  // Shapes outlive the scan in a kept builder: long keys are not learnt.
  constexpr size_t kMaxShapeKeyBytes = 1024;
  uint64_t h = 0xcbf29ce484222325ULL + n;
  size_t keyBytes = 0;
  for (const auto& e : sorted) {
    keyBytes += e.first.size();
    for (unsigned char c : e.first) h = (h ^ c) * 0x100000001b3ULL;
  }
  if (keyBytes > kMaxShapeKeyBytes) return;
  bool seenBefore = false;
  for (uint64_t r : recentLayouts_) seenBefore |= r == h;
  if (!seenBefore) {
    recentLayouts_[nextLayout_] = h;
    nextLayout_ = (nextLayout_ + 1) % kShapes;
    return;
  }
  Shape shape;
  shape.keys.reserve(n);
  shape.sorted.reserve(n);
  shape.member.assign(order, order + n);
  for (size_t i = 0; i < n; ++i) shape.keys.emplace_back(m[i].key());
  for (const auto& e : sorted) shape.sorted.push_back(e.first);
  if (shapes_.size() < kShapes) {
    shapes_.push_back(std::move(shape));
  } else {
    shapes_[nextShape_] = std::move(shape);
    nextShape_ = (nextShape_ + 1) % kShapes;
  }
}

}  // namespace plat
