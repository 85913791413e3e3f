#include "order_journal.hpp"

namespace brisklot {} // namespace brisklot
