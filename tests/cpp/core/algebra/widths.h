#pragma once
/// The word widths that width-templated tests run at: every width the engines are built for, from
/// one to 64 words. A typed test suite over `Widths` runs its tests once per width:
///
///     template <class T> class MyTest : public testing::Test {};
///     TYPED_TEST_SUITE(MyTest, test::Widths, test::WidthNames);
///     TYPED_TEST(MyTest, Case) { constexpr std::size_t W = TypeParam::value; ... }

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>

namespace tarvex::test {

template <std::size_t W>
using Width = std::integral_constant<std::size_t, W>;

using Widths = ::testing::Types<Width<1>, Width<2>, Width<4>, Width<8>, Width<16>, Width<32>, Width<64>>;

/// Names the instances by their width ("W1" ... "W64") instead of their position in the list.
struct WidthNames {
  template <class T>
  static std::string GetName(int) {
    std::string name = "W";
    name += std::to_string(T::value);
    return name;
  }
};

}  // namespace tarvex::test
