#include "app_state.hpp"

namespace brisklot {} // namespace brisklot
