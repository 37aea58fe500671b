#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vemora::testing {

// Compares `actual` with the golden file `name` in tests/golden/. With
// VEMORA_UPDATE_GOLDEN=1 in the environment it rewrites the file instead, so that
// an intended change of output is one run and a reviewed diff.
::testing::AssertionResult MatchesGolden(const std::string& name, const std::string& actual);

}  // namespace vemora::testing
