/*
 * Tests ComObject and ComReference through Both, a class with two interfaces that reports its
 * destruction through a flag owned by the caller. The first test checks three things: each query
 * returns the matching interface with a reference, a refused query nulls its output, and the
 * object dies only with its last reference. The second test checks that ComReference releases what
 * it holds when it is reset or destroyed. It also checks that a move leaves the source empty.
 */
#include "platform/com/com_object.h"

#include <gtest/gtest.h>

namespace {

constexpr IID IID_IFirst = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr IID IID_ISecond = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
// Both never answers this identifier, so it drives the refusal path.
constexpr IID IID_IOther = {0x33333333, 0x3333, 0x3333, {3, 3, 3, 3, 3, 3, 3, 3}};
constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002);

struct IFirst : IUnknown {
  virtual int first() = 0;
};
struct ISecond : IUnknown {
  virtual int second() = 0;
};

// Two interfaces on one object: each identifier must hand out the matching part of it.
class Both final : public ComObject<IFirst, ISecond> {
 public:
  explicit Both(bool* destroyed) : destroyed_(destroyed) {}
  ~Both() override { *destroyed_ = true; }
  HRESULT QueryInterface(REFIID iid, PVOID* object) override {
    // IUnknown is answered with the IFirst base, so a query for IUnknown always yields that same
    // base pointer. Any identifier not in the list gets kNoInterface.
    return answerQuery(iid, object,
                       {{&IID_IUnknown, static_cast<IFirst*>(this)},
                        {&IID_IFirst, static_cast<IFirst*>(this)},
                        {&IID_ISecond, static_cast<ISecond*>(this)}},
                       kNoInterface);
  }
  int first() override { return 1; }
  int second() override { return 2; }

 private:
  bool* destroyed_;
};

TEST(ComObjectTest, QueryHandsOutEachInterfaceWithAReferenceAndTheLastReleaseDestroys) {
  bool destroyed = false;
  // The new object starts with one reference, which first owns and gives back at the Release
  // below.
  IFirst* first = new Both(&destroyed);

  ComReference<ISecond> second;
  ASSERT_EQ(first->QueryInterface(IID_ISecond, second.putVoid()), 0);
  EXPECT_EQ(second->second(), 2) << "the pointer handed out is the second interface, not the first";

  PVOID other = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(first->QueryInterface(IID_IOther, &other), kNoInterface);
  EXPECT_EQ(other, nullptr) << "a refused query leaves no stale pointer";

  EXPECT_EQ(first->Release(), 1u) << "the query's reference still holds the object";
  EXPECT_FALSE(destroyed);
  second.reset();
  EXPECT_TRUE(destroyed);
}

TEST(ComObjectTest, ReferenceGivesBackWhatItHoldsWhenReplacedOrGone) {
  bool firstGone = false, secondGone = false;
  {
    ComReference<IFirst> held(new Both(&firstGone));
    // reset releases the first object as it takes the second, so firstGone is already true on the
    // next line.
    held.reset(new Both(&secondGone));
    EXPECT_TRUE(firstGone);
    // The move takes over the reference without counting, so held becomes empty and the second
    // object lives until moved leaves scope.
    ComReference<IFirst> moved(std::move(held));
    EXPECT_FALSE(held);
    EXPECT_FALSE(secondGone);
  }
  EXPECT_TRUE(secondGone);
}

}  // namespace
