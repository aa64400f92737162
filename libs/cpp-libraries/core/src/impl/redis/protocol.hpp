#pragma once

// The protocol side of both connections: command text, the commands that are
// refused, and the SELECT that each connection sends first.

#include <boost/utility/string_view.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace orq::libs::core::redis {

// Writes the words of one command in the protocol's form (what hiredis would
// send for them) into _text, replacing its content.
void format_command(const std::vector<const char*>& _argv, const std::vector<std::size_t>& _argv_len,
                    std::string& _text);

// The same for words held as strings.
void format_command(const std::vector<std::string>& _words, std::string& _text);

// SELECT <_db> in the protocol's form: what both connections send first.
std::string select_command(int _db);

// Throws "Command: <name>, error": a command that cannot be queued.
[[noreturn, gnu::cold, gnu::noinline]] void refuse_command(boost::string_view _name);

// Subscriptions and MONITOR turn a connection into one that only receives
// messages: on a shared connection every later reply would go astray. Throws
// "Command: <name>, error: ..." for them (any case), before anything is sent.
void refuse_subscription(boost::string_view _name);

}  // namespace orq::libs::core::redis
