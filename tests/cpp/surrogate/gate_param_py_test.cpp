/*
 * Checks extract_gate_param against Python gate objects built in an embedded interpreter. An
 * integer param_index yields a symbolic parameter. With None, the angle attribute is converted to
 * float and yields a fixed parameter. Failed reads raise ext::ErrorAlreadySet, and the test
 * matches the pending Python error by its "Type: message" prefix.
 */
#include "surrogate/gate_param_py.h"

#include <gtest/gtest.h>

#include "embedded_python.h"

namespace tarvex::surrogate {
namespace {

using test::eval;
using test::exec;
using test::take_error;

struct Case {
  const char* param_index;
  const char* angle;
  std::optional<GateParam> want;
  const char* error;  // "Type: message" prefix when the read fails
};

TEST(GateParamPy, ReadsTheIndexOrTheFixedAngle) {
  ext::Ref ns = test::class_namespace();
  exec(ns, R"(
class Gate:
    def __init__(self, param_index, angle):
        self.param_index = param_index
        if angle != "missing":
            self.angle = angle
class Half(float):
    pass
class Angle:
    def __float__(self):
        return 0.25
)");
  // The cases cover: an index that wins over an unusable angle, True read as index 1, the largest
  // 32-bit index, out-of-range and float indices, and float subclasses and __float__ objects as
  // angles. "'missing'" leaves the angle attribute unset.
  const Case cases[] = {
      {"0", "'ignored'", GateParam::symbolic(0), nullptr},
      {"True", "None", GateParam::symbolic(1), nullptr},
      {"4294967295", "None", GateParam::symbolic(0xFFFFFFFFu), nullptr},
      {"None", "1", GateParam::fixed(1.0), nullptr},
      {"None", "-0.5", GateParam::fixed(-0.5), nullptr},
      {"None", "Half(0.5)", GateParam::fixed(0.5), nullptr},
      {"None", "Angle()", GateParam::fixed(0.25), nullptr},
      {"-1", "0.0", std::nullopt, "OverflowError: out of range integral type conversion attempted"},
      {"4294967296", "0.0", std::nullopt, "OverflowError: out of range integral type conversion attempted"},
      {"2**70", "0.0", std::nullopt, "OverflowError: "},
      {"1.0", "0.0", std::nullopt, "TypeError: "},
      {"None", "'x'", std::nullopt, "TypeError: must be real number"},
      {"None", "'missing'", std::nullopt, "AttributeError: "},
  };
  for (const Case& c : cases) {
    ext::Ref gate = eval(ns, std::string("Gate(") + c.param_index + ", " + c.angle + ")");
    try {
      const GateParam got = extract_gate_param(gate.get());
      ASSERT_TRUE(c.want.has_value()) << c.param_index << " " << c.angle;
      EXPECT_EQ(got.kind, c.want->kind);
      EXPECT_EQ(got.index, c.want->index);
      EXPECT_EQ(got.angle, c.want->angle);
    } catch (const ext::ErrorAlreadySet&) {
      ASSERT_NE(c.error, nullptr) << c.param_index << " " << c.angle;
      // rfind with start 0 returns 0 only when the error text begins with the expected prefix.
      EXPECT_EQ(test::take_error().rfind(c.error, 0), 0u) << c.param_index << " " << c.angle;
    }
  }
  // Without any attribute the index read fails first.
  ext::Ref bare = eval(ns, "object()");
  EXPECT_THROW(extract_gate_param(bare.get()), ext::ErrorAlreadySet);
  EXPECT_EQ(test::take_error().rfind("AttributeError: ", 0), 0u);
}

}  // namespace
}  // namespace tarvex::surrogate
