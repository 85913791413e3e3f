#pragma once

namespace brisklot::sim {

// Runs the simulated DXtrade platform until stopped; argv[0] is "dxtrade".
int run_dxtrade_sim(int argc, char** argv);

} // namespace brisklot::sim
