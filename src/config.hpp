#pragma once

#include "line_formatter.hpp"

#include <core/logger.hpp>

#include <boost/optional.hpp>

#include <cstdint>
#include <istream>
#include <set>
#include <string>

namespace orq {

// The agent's whole configuration, built once from the command line and the
// JSON files that -c options name, read-only afterwards.
//
// Precedence: for debug_port, local_debug, output_address and output_file the
// command line wins over files (an option before -c blocks the file's value,
// an option after -c replaces it) and the first file that sets a field wins
// over later files; pidfile_path and template_name come only from files, the
// last -c file deciding; subscriptions are the union of all sources. The
// line format and the timestamp follow the rule of output_file.
struct config {
    // What the command line asks for: a tap, or a text on standard output.
    enum class action { tap, help, version };

    struct {
        boost::optional<std::string> pidfile_path;
        boost::optional<std::string> template_name;
        boost::optional<std::string> debug_port;
        boost::optional<bool> local_debug;
    } system;

    struct {
        // Empty means not set; a bare port is allowed.
        std::string output_address;
        // Topics to subscribe to, in ascending order; empty means everything.
        std::set<std::string> subscriptions;
        // Standard output when not set.
        boost::optional<std::string> output_file;
        // Raw when not set.
        boost::optional<line_format> format;
        // Each line starts with (in JSON: holds) its receive time.
        boost::optional<bool> timestamp;
    } broker;

    // When the tap stops by itself (command line only).
    struct {
        // Once this many frames are written.
        boost::optional<std::uint64_t> count;
        // Once no frame was written for this many seconds.
        boost::optional<double> idle_seconds;
    } stop;

    // --help and --version end the parse at once: nothing else is checked.
    action requested = action::tap;

    libs::core::logger& m_logger;

    static const std::string m_usage_string;
    static const std::string m_help_string;
    // The options for terminals and scripts, which follow the two texts
    // above wherever they are shown.
    static const std::string m_options_string;

    // Parses the options "d:la:s:f:c:htejn:w:" and the long options of
    // m_options_string in the order given, reading each -c file at its place
    // among them. Throws orq::libs::core::exception with the usage text for
    // an unknown option or a missing argument, with its own message for a
    // count, an idle time or a file's format that is not one, and when no
    // broker output address was given; a -c file that cannot be read or
    // parsed throws std::runtime_error "Cannot parse json: ...".
    // Uses the C library's getopt, whose state is process-wide: not to be
    // constructed on two threads at once.
    config(int _argc, char** _argv, libs::core::logger& _logger);

    // Merges one JSON document into the record (see the precedence above).
    // Either the whole document is merged or, when it throws, nothing.
    void from_stream(std::istream& _stream);
};

}  // namespace orq
