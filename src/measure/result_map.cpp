/*
 * Builds a separate zeroed map per call, so runs share nothing.
 */
#include "measure/result_map.hpp"

namespace vemora::measure {

ResultMap ZeroResults() {
  return {{"download", 0.0}, {"ping", 0.0}, {"upload", 0.0}};
}

}  // namespace vemora::measure
