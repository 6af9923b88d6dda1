/*
 * Tests xbase::Value: nil's neutral accessors, integer and float kinds comparing equal by value
 * but not with text, and lists and maps shared between copies.
 */
#include "platform/xbase/value.h"

#include <gtest/gtest.h>

namespace xbase {
namespace {

TEST(Value, KindsAndNeutralAccessors) {
  Value nil;
  EXPECT_TRUE(nil.is_nil());
  EXPECT_EQ(nil.as_text(), "");
  EXPECT_EQ(nil.as_number(), 0);
  EXPECT_EQ(nil.as_list(), nullptr);
  EXPECT_TRUE(Value(3).is_integer());
  EXPECT_TRUE(Value(3.0).is_float());
  EXPECT_EQ(Value(3), Value(3.0));
  EXPECT_FALSE(Value("3") == Value(3));
  // as_integer truncates toward zero, so -2.9 gives -2, not -3.
  EXPECT_EQ(Value(-2.9).as_integer(), -2);
  EXPECT_TRUE(Value(Date::from_ymd(2020, 1, 1)).is_date());
  Value n = Value::number(5, 10, 2);
  EXPECT_EQ(n.width(), 10);
  EXPECT_EQ(n.decimals(), 2);
}

TEST(Value, ListsAndMapsAreSharedByReference) {
  Value a = Value::list({1, "x"});
  Value b = a;
  // b is a copy of a, yet both see the pushed item, since they share one list.
  b.as_list()->push_back(Value(true));
  EXPECT_EQ(a.as_list()->size(), 3u);
  Value m = Value::map();
  m.as_map()->set("k", 1);
  // Setting an existing key replaces its value instead of adding a second item.
  m.as_map()->set("k", 2);
  ASSERT_NE(m.as_map()->find("k"), nullptr);
  EXPECT_EQ(*m.as_map()->find("k"), Value(2));
  EXPECT_EQ(m.as_map()->items.size(), 1u);
  EXPECT_EQ(a.debug_string(), "{1, \"x\", .T.}");
}

}  // namespace
}  // namespace xbase
