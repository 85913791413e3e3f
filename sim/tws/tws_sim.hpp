#pragma once

namespace brisklot::sim {

// Runs the simulated TWS API gateway until stopped; argv[0] is "tws".
int run_tws_sim(int argc, char** argv);

} // namespace brisklot::sim
