#include "config.hpp"

namespace brisklot {} // namespace brisklot
