#include "broker.hpp"

namespace brisklot {} // namespace brisklot
