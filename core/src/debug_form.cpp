#include "debug_form.hpp"

namespace brisklot {} // namespace brisklot
