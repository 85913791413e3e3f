// The event pump of one broker session: every update of the connector's stream goes into the
// account state, in order, and the page hears of it.
#pragma once

#include "host_state.hpp"

#include <cstddef>
#include <functional>
#include <memory>

namespace brisklot {

// Most updates applied between two state-update events. A burst larger than this still shows
// on the page while it lasts, one picture per batch.
inline constexpr std::size_t kMaxPumpBatch = 4096;

// Starts the stream and runs until the stream closes or `stop` is seen: on every update that
// arrives it also takes every update already waiting (up to kMaxPumpBatch), handles each in
// order (order lists to the journal, the short-locate events, applied to the state) and then
// emits one state-update when any was applied. Runs on a blocking worker. Gives why the stream
// ended by itself (the connection was lost); none when `stop` ended it. `after_batch`, when
// given, runs after each batch that changed the state, once its state-update has left.
std::optional<std::string> run_event_pump(HostState& host, EventSink& events,
                                          std::unique_ptr<BrokerStream> stream,
                                          const StopFlag& stop,
                                          const std::function<void()>& after_batch = {});

} // namespace brisklot
