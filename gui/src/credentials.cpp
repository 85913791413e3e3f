#include "credentials.hpp"

namespace brisklot {} // namespace brisklot
