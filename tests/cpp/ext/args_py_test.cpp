/*
 * Checks that signature() reads a binding docstring's header at compile time: the parameter names,
 * how many there are, how many come before the first default, and the callable name used in
 * messages.
 */
#include "ext/args.h"

#include <gtest/gtest.h>

namespace tarvex::ext {
namespace {

// Read at compile time, as every binding reads its docstring.
constexpr Signature kMethod =
    signature("run($self, first, second, third=(1, ')'), fourth=\"a,b\", fifth=[2, {3: 4}])\n--\n\nText.");
constexpr Signature kClass = signature("Thing(path, config=None)\n--\n\n");
constexpr Signature kNone = signature("reset($self)\n--\n\n");

TEST(Signature, ReadsNamesRequiredCountAndCallableNames) {
  // Commas, brackets and quotes inside the defaults do not split parameters, and $self is not
  // counted.
  ASSERT_EQ(kMethod.count, 5u);
  EXPECT_EQ(kMethod.required, 2u);
  const char* names[] = {"first", "second", "third", "fourth", "fifth"};
  for (std::size_t i = 0; i < kMethod.count; ++i) EXPECT_STREQ(kMethod.names[i], names[i]) << i;
  EXPECT_STREQ(kMethod.method_fn, "run");

  EXPECT_EQ(kClass.count, 2u);
  EXPECT_EQ(kClass.required, 1u);
  EXPECT_STREQ(kClass.names[0], "path");
  EXPECT_STREQ(kClass.names[1], "config");
  // The class form yields the callable name Thing.__new__.
  EXPECT_STREQ(kClass.new_fn, "Thing.__new__");

  EXPECT_EQ(kNone.count, 0u);
  EXPECT_EQ(kNone.required, 0u);
}

}  // namespace
}  // namespace tarvex::ext
