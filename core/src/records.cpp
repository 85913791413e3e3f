#include "records.hpp"

namespace brisklot {} // namespace brisklot
