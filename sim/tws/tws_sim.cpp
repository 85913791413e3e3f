#include "tws_sim.hpp"

#include <cstdio>

namespace brisklot::sim {

int run_tws_sim(int, char**) {
    std::fprintf(stderr, "brisklot-sim tws: not built yet\n");
    return 1;
}

} // namespace brisklot::sim
