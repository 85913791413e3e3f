// brisklot-sim: one executable, two simulated platforms.
//
//   brisklot-sim dxtrade [options]   the DXtrade web platform (HTTP + WebSocket)
//   brisklot-sim tws [options]       a TWS API gateway
//
// Each prints the port it listens on as its first line of standard output.
#include "dxtrade/dxtrade_sim.hpp"
#include "tws/tws_sim.hpp"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    std::string_view platform = argc > 1 ? argv[1] : "";
    if (platform == "dxtrade")
        return brisklot::sim::run_dxtrade_sim(argc - 1, argv + 1);
    if (platform == "tws")
        return brisklot::sim::run_tws_sim(argc - 1, argv + 1);
    std::fprintf(stderr, "usage: brisklot-sim dxtrade|tws [options] (--help for each)\n");
    return 2;
}
