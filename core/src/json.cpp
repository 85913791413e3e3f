#include "json.hpp"

namespace brisklot {} // namespace brisklot
