#pragma once

#include <string>

namespace vemora::utils {

// The exposition's number form: "NaN", "+Inf", "-Inf"; otherwise the shortest
// decimal that reads back as the same double, in exponent form ("1.5e+06",
// "1e-05") when the decimal exponent is below -4 or at least 6. Independent of
// the global locale.
std::string FormatValue(double value);

}  // namespace vemora::utils
