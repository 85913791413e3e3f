// The 29 commands the page calls, in one table from command name to handler. A handler takes
// the JSON object of named arguments and answers JSON text or a one-line rejection. The window
// and the headless bridge both dispatch through this table.
#pragma once

#include "session.hpp"

#include <functional>
#include <map>
#include <string>

namespace brisklot {

// What the shell offers a command besides the host: closing the calling window.
struct CommandContext {
    Host& host;
    std::function<Status<>()> close_window = [] {
        return Status<>(ok_unit());
    };
    // Host::arrive() as the command came in, before it went to a worker (the shells take it on
    // the thread that reads the commands).
    std::uint64_t arrival = host.arrive();
};

// The JSON text of the result, or the rejection text.
using CommandReply = Result<std::string, std::string>;
using CommandHandler = std::function<CommandReply(CommandContext&, const Json& args)>;
using CommandTable = std::map<std::string, CommandHandler, std::less<>>;

const CommandTable& command_table();

// Looks the command up and runs it on the calling thread. Unknown commands, arguments that are
// not an object (null counts as no arguments) and a handler that throws are rejections.
CommandReply dispatch_command(CommandContext& context, std::string_view name, const Json& args);

// Unicode upper case of UTF-8 text (not byte by byte).
std::string unicode_upper(const std::string& text);

} // namespace brisklot
