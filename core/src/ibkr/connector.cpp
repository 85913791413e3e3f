#include "connector.hpp"

namespace brisklot::ibkr {

ConnectResult connect(const Config&) {
    return Err(BrokerError::config("the IBKR connector is not available in this build"));
}

} // namespace brisklot::ibkr
