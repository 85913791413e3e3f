#include "dxtrade_sim.hpp"

#include <cstdio>

namespace brisklot::sim {

int run_dxtrade_sim(int, char**) {
    std::fprintf(stderr, "brisklot-sim dxtrade: not built yet\n");
    return 1;
}

} // namespace brisklot::sim
