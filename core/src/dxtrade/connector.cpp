#include "connector.hpp"

namespace brisklot::dxtrade {

ConnectResult connect(const Config&) {
    return Err(BrokerError::config("the DXtrade connector is not available in this build"));
}

} // namespace brisklot::dxtrade
