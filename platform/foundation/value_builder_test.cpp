#include "platform/foundation/value_builder.h"

#include <gtest/gtest.h>

#include <random>

using plat::Array;
using plat::Dictionary;
using plat::Value;
using plat::ValueBuilder;

namespace {

using Entries = std::vector<Dictionary::Entry>;

// Pushes the entries as members (keys borrowed or copied alternately, so
// reused members switch between the two) and builds the dictionary.
Value build(ValueBuilder& b, const Entries& entries, bool ownFirst = false) {
  const size_t mark = b.memberMark();
  bool own = ownFirst;
  for (const auto& [key, value] : entries) {
    ValueBuilder::Member& m = b.pushMember();
    if (own)
      m.ownKey().assign(key);
    else
      m.borrowKey(key.data(), key.size());
    m.value = value;
    own = !own;
  }
  return b.makeDictionary(mark);
}

TEST(ValueBuilder, DictionariesMatchFromEntriesAcrossRepeatedLayouts) {
  // Each layout comes three times: seen, then learnt, then used.
  const std::vector<Entries> layouts = {
      {{"b", 1}, {"a", 2}, {"c", 3}},
      {{"a", 1}, {"b", 2}, {"c", 3}},  // the same keys in another order
      {{"b", 1}, {"a", 2}, {"d", 3}},  // the same size, one key other
      {{"x", 1}, {"x", 2}},            // the later of equal keys wins
      {{"k", 1}, {"j", 2}, {"k", 3}},
      {},
      {{"only", "one"}},
  };
  ValueBuilder b;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < layouts.size(); ++i) {
      Entries entries = layouts[i];
      for (auto& e : entries) e.second = Value(e.second.intValue() * 10 + round);
      Value got = build(b, entries, round == 1);
      EXPECT_EQ(got, Value(Dictionary::fromEntries(entries))) << "layout " << i << " round " << round;
    }
  }
  EXPECT_EQ(b.memberMark(), 0u);
}

TEST(ValueBuilder, RandomNestedDocumentsMatchFromEntries) {
  // Few keys, so layouts repeat, collide in size and repeat keys; more than
  // 32 members now and then for the large sort.
  std::mt19937 rng(12345);
  const char* keys[] = {"id", "name", "size", "path", "a", "b"};
  ValueBuilder b;
  for (int doc = 0; doc < 3000; ++doc) {
    const size_t outerMark = b.memberMark();
    const size_t n = rng() % 8 == 0 ? 33 + rng() % 20 : rng() % 5;
    Entries expected;
    std::vector<std::string> storage;
    storage.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      storage.emplace_back(keys[rng() % (doc % 2 ? 6 : 3)]);
      const size_t at = b.memberMark();
      b.pushMember().borrowKey(storage.back().data(), storage.back().size());
      Value v;
      if (rng() % 4 == 0) {
        // A nested object and array, built while the member waits.
        Entries inner = {{keys[rng() % 6], int(i)}, {keys[rng() % 6], doc}};
        const size_t elementMark = b.elementMark();
        b.pushElement(build(b, inner));
        b.pushElement(Value(int(i)));
        v = b.makeArray(elementMark);
        EXPECT_EQ(v, Value(Array{Value(Dictionary::fromEntries(inner)), Value(int(i))}));
      } else {
        v = Value(doc * 100 + int(i));
      }
      b.member(at).value = v;
      expected.emplace_back(storage.back(), v);
    }
    ASSERT_EQ(b.makeDictionary(outerMark), Value(Dictionary::fromEntries(expected))) << "document " << doc;
  }
  EXPECT_EQ(b.memberMark(), 0u);
  EXPECT_EQ(b.elementMark(), 0u);
}

TEST(ValueBuilder, DiscardAndDropLeaveNothingBehind) {
  ValueBuilder b;
  const std::string a = "a", c = "c";
  // Discarding alone keeps an earlier equal key; with removeKey it goes too.
  for (bool removeKey : {false, true}) {
    const size_t mark = b.memberMark();
    auto push = [&](const std::string& k, Value v) {
      ValueBuilder::Member& m = b.pushMember();
      m.borrowKey(k.data(), k.size());
      m.value = std::move(v);
    };
    push(a, 1);
    push(c, 2);
    push(a, 3);
    push(a, Value());
    b.discardMember(mark, removeKey);
    Value got = b.makeDictionary(mark);
    EXPECT_EQ(got, removeKey ? Value(Dictionary{{"c", 2}}) : Value(Dictionary{{"a", 3}, {"c", 2}}));
  }
  // A failed object leaves the stack at its mark; the next one is whole.
  const size_t mark = b.memberMark();
  b.pushMember().ownKey().assign("gone");
  b.member(mark).value = Value("x");
  b.dropMembers(mark);
  EXPECT_EQ(b.memberMark(), mark);
  EXPECT_EQ(build(b, {{"kept", 1}}), Value(Dictionary{{"kept", 1}}));
  b.pushElement(1);
  b.dropElements(0);
  EXPECT_EQ(b.makeArray(0), Value(Array{}));
}

// Members whose text or number is made only in the entry, mixed with
// members given a value, reused across objects (in both the sorting and the
// learnt-layout road) and across discards: each entry has what its member was
// last given.
TEST(ValueBuilder, TextsAndNumbersMadeInTheirEntries) {
  ValueBuilder b;
  const std::string keys[] = {"id", "name", "size", "path"};
  for (int round = 0; round < 6; ++round) {
    std::vector<std::string> texts;
    texts.reserve(4);
    const size_t mark = b.memberMark();
    Entries expected;
    for (int i = 0; i < 4; ++i) {
      ValueBuilder::Member& m = b.pushMember();
      m.borrowKey(keys[i].data(), keys[i].size());
      const int kind = (i + round) % 3;
      if (kind == 0) {
        texts.push_back(std::string(10 + 5 * i, char('a' + round)));
        m.borrowText(texts.back().data(), texts.back().size());
        expected.emplace_back(keys[i], Value(texts.back()));
      } else if (kind == 1) {
        m.setNumber(plat::Number::fromLongLong(round * 10 + i));
        expected.emplace_back(keys[i], Value(plat::Number::fromLongLong(round * 10 + i)));
      } else {
        m.value = Value(Array{round, i});
        expected.emplace_back(keys[i], m.value);
      }
    }
    // A member given a text, then discarded: nothing of it stays.
    b.pushMember().borrowKey("gone", 4);
    b.member(b.memberMark() - 1).borrowText("text", 4);
    b.discardMember(mark, false);
    EXPECT_EQ(b.makeDictionary(mark), Value(Dictionary::fromEntries(expected))) << "round " << round;
  }
  const size_t e = b.elementMark();
  b.pushText("abc", 3);
  b.pushNumber(plat::Number::fromDouble(1.5));
  b.pushElement(Value(true));
  EXPECT_EQ(b.makeArray(e), Value(Array{"abc", 1.5, true}));
}

// A lease hands back this thread's kept builder; a lease taken while it is
// out gets a builder of its own, and a builder left with open containers is
// not kept.
TEST(ValueBuilder, LeasesKeepOneCleanBuilderPerThread) {
  ValueBuilder* kept = nullptr;
  {
    ValueBuilder::Lease a;
    kept = &a.builder();
    ValueBuilder::Lease nested;
    EXPECT_NE(&nested.builder(), kept);
    nested.builder().pushElement(1);  // left open: not kept
  }
  {
    ValueBuilder::Lease again;
    EXPECT_EQ(&again.builder(), kept);
    EXPECT_EQ(again.builder().elementMark(), 0u);
    again.builder().pushElement(1);  // left open this time
  }
  ValueBuilder::Lease fresh;
  EXPECT_EQ(fresh.builder().elementMark(), 0u);
  EXPECT_EQ(fresh.builder().memberMark(), 0u);
}

// Arrays of 64 KiB of values and more are freed by a deleter of their own
// (buffer first, then the elements): every element is freed once, and one
// taken out before lives on.
TEST(ValueBuilder, LargeArraysFreeEveryElementOnce) {
  ValueBuilder b;
  for (size_t n : {size_t{1000}, size_t{1638}, size_t{1639}, size_t{5000}}) {
    SCOPED_TRACE(n);
    Array expected;
    for (size_t i = 0; i < n; ++i) {
      Value v = i % 3 == 0 ? Value(std::string(40, char('a' + i % 26)))
                : i % 3 == 1 ? Value(Dictionary{{"k", Value(std::string(30, 'k'))}, {"i", int(i)}})
                             : Value(Array{int(i), std::string(20, 'z')});
      expected.push_back(v);
      b.pushElement(std::move(v));
    }
    Value kept;
    {
      Value array = b.makeArray(0);
      ASSERT_EQ(array, Value(expected));
      Value copy = array;  // shared: freed once, by the last holder
      kept = array[n / 2];
    }
    EXPECT_EQ(kept, expected[n / 2]);
  }
}

}  // namespace

namespace {

// A built dictionary (its entries in its shared block) beside the same
// entries in a plain one, with a text long enough to own heap storage.
struct BuiltAndPlain {
  Value built;
  Dictionary plain;
};
BuiltAndPlain builtAndPlain(ValueBuilder& b) {
  const std::string longText(100, 'x');
  Entries entries = {{"name", Value(longText)}, {"size", 7}, {"list", Value(Array{1, "two"})}};
  Dictionary plain = Dictionary::fromEntries(entries);
  return {build(b, entries), plain};
}

}  // namespace

TEST(ValueBuilder, BuiltDictionariesCopyMoveAndAssignAsPlainOnes) {
  ValueBuilder b;
  auto [built, plain] = builtAndPlain(b);
  ASSERT_EQ(built.dictionary(), plain);

  // Copies own their entries: they outlive the document and its block.
  Dictionary copied = built.dictionary();
  Value sharedCopy = built;
  Dictionary assigned;
  assigned = built.dictionary();
  {
    Value gone = std::move(built);
    built = Value();
  }  // sharedCopy still holds the block
  Dictionary fromShared = sharedCopy.dictionary();
  sharedCopy = Value();  // the block goes
  for (const Dictionary* d : {&copied, &assigned, &fromShared}) {
    EXPECT_EQ(*d, plain);
    EXPECT_EQ((*d)["name"].string(), std::string(100, 'x'));
    EXPECT_EQ((*d)["list"][size_t{1}].string(), "two");
  }

  // A move out of a built dictionary leaves it empty and usable.
  auto [built2, plain2] = builtAndPlain(b);
  Dictionary& inBlock = built2.mutableDictionary();  // the only holder: no copy
  Dictionary moved = std::move(inBlock);
  EXPECT_EQ(moved, plain2);
  EXPECT_TRUE(inBlock.empty());
  EXPECT_EQ(inBlock.begin(), inBlock.end());
  inBlock.set("again", 1);
  EXPECT_EQ(built2["again"].intValue(), 1);
  EXPECT_EQ(built2.count(), 1u);

  // Move assignment into and out of built ones, and onto itself.
  auto [built3, plain3] = builtAndPlain(b);
  auto [built4, plain4] = builtAndPlain(b);
  Dictionary& target = built3.mutableDictionary();
  target = std::move(built4.mutableDictionary());
  EXPECT_EQ(target, plain4);
  EXPECT_TRUE(built4.dictionary().empty());
  Dictionary& self = built3.mutableDictionary();
  self = static_cast<Dictionary&&>(self);
  EXPECT_EQ(self, plain3);
  self = static_cast<const Dictionary&>(self);
  EXPECT_EQ(self, plain3);
}

TEST(ValueBuilder, BuiltDictionariesChangeOnlyTheirOwnCopy) {
  ValueBuilder b;
  auto [built, plain] = builtAndPlain(b);
  Value other = built;  // shares the block: a change copies first
  built.mutableDictionary().set("added", "yes");
  EXPECT_TRUE(built.mutableDictionary().remove("size"));
  EXPECT_FALSE(built.mutableDictionary().remove("absent"));
  EXPECT_EQ(other.dictionary(), plain);
  Dictionary expected = plain;
  expected.set("added", "yes");
  expected.remove("size");
  EXPECT_EQ(built.dictionary(), expected);

  // Changed in place when it is the only holder.
  Value alone = build(b, {{"a", 1}, {"b", 2}});
  Dictionary& d = alone.mutableDictionary();
  const Dictionary* before = &alone.dictionary();
  d.set("c", 3);
  d.set("a", 10);
  EXPECT_EQ(&alone.dictionary(), before);
  EXPECT_EQ(alone.dictionary(), Dictionary::fromEntries({{"a", 10}, {"b", 2}, {"c", 3}}));
  d.clear();
  EXPECT_TRUE(alone.dictionary().empty());
}

TEST(ValueBuilder, AssigningADictionaryFromInsideItselfKeepsTheInnerOne) {
  // The inner dictionary is held only by the outer one's entry: assigning
  // it over the outer one must take it before the entry goes.
  ValueBuilder b;
  Value inner = build(b, {{"deep", Value(std::string(64, 'd'))}, {"n", 1}});
  const Dictionary expected = inner.dictionary();
  Value outer = build(b, {{"child", inner}, {"other", 2}});
  inner = Value();
  Dictionary& o = outer.mutableDictionary();
  Dictionary& child = const_cast<Dictionary&>(o["child"].dictionary());
  o = std::move(child);
  EXPECT_EQ(outer.dictionary(), expected);

  Value outer2 = build(b, {{"child", build(b, {{"k", "v"}, {"m", 2}})}});
  Dictionary& o2 = outer2.mutableDictionary();
  o2 = o2["child"].dictionary();
  EXPECT_EQ(outer2.dictionary(), Dictionary::fromEntries({{"k", "v"}, {"m", 2}}));
}

TEST(ValueBuilder, DeeplyNestedBuiltDictionariesFreeWhole) {
  ValueBuilder b;
  Value v = "leaf";
  for (int i = 0; i < 1000; ++i) v = build(b, {{"in", v}, {"depth", i}});
  const Value* at = &v;
  for (int i = 999; i >= 0; --i) {
    ASSERT_EQ((*at)["depth"].intValue(), i);
    at = &(*at)["in"];
  }
  EXPECT_EQ(at->string(), "leaf");
  Value copy = v;
  v = Value();
  EXPECT_EQ(copy["in"]["in"]["depth"].intValue(), 997);
}
