// Wiping secrets with explicit_bzero.
#include "wipe.hpp"

#include <cstring>

namespace brisklot {

void wipe(std::string& secret) {
    // The whole capacity: a shorter value may have replaced a longer one in the same buffer.
    secret.resize(secret.capacity()); // within the capacity: nothing moves
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

void wipe(std::optional<std::string>& secret) {
    if (secret)
        wipe(*secret);
    secret.reset();
}

} // namespace brisklot
