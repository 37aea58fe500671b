// Placeholder until the measurement client lands.
#include "vemora/client.hpp"

namespace vemora::measure {

ResultMap Client::NetworkMetrics() { return ZeroResults(); }

std::pair<std::shared_ptr<Client>, Error> NewClient() { return {std::make_shared<Client>(), {}}; }

}  // namespace vemora::measure
