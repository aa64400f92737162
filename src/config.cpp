/*
 * Builds the tap's settings from the command line and from JSON configuration files, and holds the
 * texts shown for help. The constructor applies options in argument order with getopt_long; each
 * -c reads a file through from_stream, which fills only the fields still unset, so command-line
 * values win whichever side of -c they appear. Subscriptions are the union of every source.
 * parse_count and parse_seconds reject malformed --count and --idle values with an exception. The
 * output address is checked only once every option, file included, has been applied.
 */
#include "config.hpp"

#include <config_parser/config.hpp>
#include <core/exception.hpp>
#include <core/source_location.hpp>

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace orq {

// Thrown as the exception text for an unknown option or a missing argument, and logged first for
// -h.
const std::string config::m_usage_string = R"text(
        Usage:
        [-d] - broker debug port (example: "tcp://localhost:7700")
        [-l] - local debug (flag without value)
        [-a] - broker output address (example: "tcp://localhost:7701")
        [-s] - subscriptions (there may be several values; example: "&vusk-data-adapter")
        [-f] - output file (example: "/tmp/broker.log")
        [-c] - config file (example: "/etc/config.json")
        [-h] - show this message"

        Examples:
            vusk-debug-agent -a tcp://localhost:7001

            # Assume 'tcp://localhost' when scheme and host is not specified
            vusk-debug-agent -a 7001
    )text";

// Logged only for -h, between the usage and the options text.
const std::string config::m_help_string = R"text(
        Run as a service:
        To run this application as a service you should perform the following steps:
        1. Choose a new name for the service instance
           to display the names already used, run the following command:
           $ find /etc/vusk/custom/ -name 'vusk-debug-agent@*' | sed -e 's|/etc/vusk/custom/vusk-debug-agent@\(.*\).json|\1|g'
        2. Create a new configuration file for the new instance:
           $ sudo su vusk -c 'touch /etc/vusk/custom/vusk-debug-agent@__NAME__.json'
           where __NAME__ is the name from [1]
           with the following content:
             {
               "broker":
               {
                 "output_address": "tcp://localhost:7701",
                 "subscriptions":
                 [
                   "&vusk"
                 ]
               }
             }
        3. Start the service
           $ sudo systemctl start 'vusk-debug-agent@__NAME__'
        4. (Optional) Add the service instance to the server startup
           $ sudo systemctl enable 'vusk-debug-agent@__NAME__'

        List all service instances:
        $ sudo systemctl status 'vusk-debug-agent@*' --all

        Stop/disable all running service instances:
        $ sudo systemctl stop 'vusk-debug-agent@*' --all
        $ sudo systemctl disable 'vusk-debug-agent@*' --all

        Remove unit in the case it stays in the list in failed state:
        $ sudo systemctl reset-failed vusk-debug-agent@debug_port.service

        List all created configuration files for the service
        $ find /etc/vusk/custom/ -name 'vusk-debug-agent@*'
    )text";

// Lists the long options and exit statuses; logged last for -h.
const std::string config::m_options_string = R"text(
        For terminals and scripts:
        [-t, --timestamp] - start each line with its receive time (UTC; example: 2026-12-13T05:42:20.956123Z)
        [-e, --escape] - one line per frame: \ as \\, newline as \n, carriage return as \r, tab as \t,
                         other control bytes and bytes that are not UTF-8 as \xNN
        [-j, --json] - one JSON object per line: "topic", "size", "frame" ("frame_base64" when not UTF-8),
                       and "time" with -t
        [-n, --count] - stop after this many frames (example: 100)
        [-w, --idle] - stop after this many seconds without a frame (example: 0.5)
        [--help] - show this message on standard output and exit
        [--version] - show the version and exit

        In the config file: "broker": { "format": "raw", "escaped" or "json", "timestamp": true }
        Exit status: 0 stopped in order (a signal, --count, standard output closed),
                     1 start-up failure, 3 stopped by --idle
    )text";

namespace {

// The texts are logged as a format string: a literal percent sign must be
// doubled so that the formatter prints it instead of reading a placeholder.
std::string as_format(const std::string& _text) {
    std::string format;
    format.reserve(_text.size());
    // Example: "50%" becomes "50%%", which the logger prints back as "50%".
    for (const char c : _text) {
        format += c;
        if (c == '%') {
            format += '%';
        }
    }
    return format;
}

std::uint64_t parse_count(const char* _text) {
    const std::string text = _text;
    std::uint64_t count = 0;
    // from_chars accepts no sign or leading space, so "-1", "+1" and " 1" fail here; a value above
    // the uint64 range sets result_out_of_range.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), count);
    // "12x" stops parsing at 'x', so ptr falls short of the end; "0" parses but is refused as a
    // count.
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() || count == 0) {
        throw libs::core::exception("Invalid count: \"" + text + "\" (a whole number of frames, 1 or more)",
                                    ORQ_SOURCE_LOCATION);
    }
    return count;
}

double parse_seconds(const char* _text) {
    const std::string text = _text;
    char* end = nullptr;
    errno = 0;
    // errno is cleared first because strtod reports overflow only by setting ERANGE.
    const double seconds = std::strtod(text.c_str(), &end);
    // Decimal only: no hexadecimal, no "inf" or "nan", no leading spaces.
    const bool decimal = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
    // "1.2.3" passes the character filter but strtod stops at the second dot, so end is short; "."
    // parses nothing; "0.0" fails the seconds > 0 test.
    if (!decimal || errno != 0 || end != text.c_str() + text.size() || !(seconds > 0) || !std::isfinite(seconds)) {
        throw libs::core::exception("Invalid idle time: \"" + text + "\" (seconds, more than 0; example: 0.5)",
                                    ORQ_SOURCE_LOCATION);
    }
    return seconds;
}

// Long options without a short form.
enum : int { help_option = 1000, version_option };

// Each long option yields its val from getopt_long: the ones with a short form map onto its
// letter, so one switch case serves both spellings; help and version use values above any char so
// they cannot collide with a letter. The all-zero entry ends the table.
const ::option long_options[] = {
    {"help", no_argument, nullptr, help_option}, {"version", no_argument, nullptr, version_option},
    {"timestamp", no_argument, nullptr, 't'},    {"escape", no_argument, nullptr, 'e'},
    {"json", no_argument, nullptr, 'j'},         {"count", required_argument, nullptr, 'n'},
    {"idle", required_argument, nullptr, 'w'},   {nullptr, 0, nullptr, 0},
};

}  // namespace

config::config(int _argc, char** _argv, libs::core::logger& _logger) : m_logger(_logger) {
    // getopt keeps its position in globals; 0 makes glibc start over
    // completely, so that every construction parses its own argument vector.
    optind = 0;
    int option = 0;
    // A letter followed by ':' takes an argument in optarg; -l, -h, -t, -e and -j take none.
    while ((option = ::getopt_long(_argc, _argv, "d:la:s:f:c:htejn:w:", long_options, nullptr)) != -1) {
        switch (option) {
        case 'd':
            system.debug_port = std::string(optarg);
            break;
        case 'l':
            system.local_debug = true;
            break;
        case 'a':
            // A plain assignment: a -a after a -c replaces the file's address, and the file never
            // fills it once set.
            broker.output_address = optarg;
            break;
        case 's':
            broker.subscriptions.insert(optarg);
            break;
        case 'f':
            broker.output_file = std::string(optarg);
            break;
        // Several -c options may be given; each merges another file into what is already set.
        case 'c': {
            const std::string path = optarg;
            // The parse error does not say which file it was: this line does,
            // and the error stays the only error line of a failed start.
            m_logger.info("Reading the configuration file %1%") % path;
            std::ifstream file(path);
            from_stream(file);
            break;
        }
        // Unlike --help, -h only logs and goes on: later options are still parsed and the address
        // is still required.
        case 'h':
            m_logger.info(as_format(m_usage_string + m_help_string + m_options_string));
            break;
        case 't':
            broker.timestamp = true;
            break;
        case 'e':
            broker.format = line_format::escaped;
            break;
        case 'j':
            broker.format = line_format::json;
            break;
        case 'n':
            stop.count = parse_count(optarg);
            break;
        case 'w':
            stop.idle_seconds = parse_seconds(optarg);
            break;
        // Returns before the address check, so --help and --version work without -a; options after
        // them are not parsed.
        case help_option:
            requested = action::help;
            return;
        case version_option:
            requested = action::version;
            return;
        // getopt_long returns '?' for an unknown option and for an option missing its argument.
        default:
            // getopt has already printed its own diagnostic on stderr.
            throw libs::core::exception(m_usage_string, ORQ_SOURCE_LOCATION);
        }
    }

    // Example: "-c file.json" alone passes when the file sets broker.output_address.
    if (broker.output_address.empty()) {
        throw libs::core::exception(
            "Broker output address must be defined either on the command line or in the configuration file",
            ORQ_SOURCE_LOCATION);
    }
}

void config::from_stream(std::istream& _stream) {
    namespace lc = libs::config;
    // Parsing happens before the copies are taken, so malformed JSON throws with the record
    // untouched.
    const auto document = lc::config::create<lc::type::json>(_stream);

    // Merged into copies and stored at the end, so that a document that
    // throws half-way leaves the record as it was.
    auto merged_system = system;
    auto merged_broker = broker;

    // Only files set these, and each file sets or clears them: the last file
    // decides.
    merged_system.pidfile_path = document->get_by_path<std::string>({"system", "pidfile_path"}).try_get();
    merged_system.template_name = document->get_by_path<std::string>({"system", "template_name"}).try_get();

    // The command line and earlier files take precedence over this file.
    if (!merged_system.debug_port) {
        merged_system.debug_port = document->get_by_path<std::string>({"system", "debug_port"}).try_get();
    }
    // Once -l or an earlier file has set local_debug, even to false, this file's value is ignored.
    if (!merged_system.local_debug) {
        merged_system.local_debug = document->get_by_path<bool>({"system", "local_debug"}).try_get();
    }
    if (merged_broker.output_address.empty()) {
        if (auto address = document->get_by_path<std::string>({"broker", "output_address"}).try_get()) {
            merged_broker.output_address = std::move(*address);
        }
    }
    // Topics are added whatever came before: the result is every -s plus every file's list.
    if (auto subscriptions = document->get_by_path<lc::array>({"broker", "subscriptions"}).try_get()) {
        for (const auto& topic : *subscriptions) {
            // An element that is not a string throws boost::bad_optional_access.
            merged_broker.subscriptions.insert(topic.as_string().value());
        }
    }
    if (!merged_broker.output_file) {
        merged_broker.output_file = document->get_by_path<std::string>({"broker", "output_file"}).try_get();
    }
    if (!merged_broker.format) {
        if (const auto name = document->get_by_path<std::string>({"broker", "format"}).try_get()) {
            // parse_line_format returns empty for an unknown name, which is what the next test
            // catches.
            merged_broker.format = parse_line_format(*name);
            if (!merged_broker.format) {
                // Unlike a key of the wrong type, a misspelt format is no
                // mere absence: the lines would not be what was asked for.
                throw libs::core::exception(
                    "Unknown broker.format: \"" + *name + "\" (one of \"raw\", \"escaped\", \"json\")",
                    ORQ_SOURCE_LOCATION);
            }
        }
    }
    // As with local_debug, a timestamp set by -t or an earlier file, true or false, is kept.
    if (!merged_broker.timestamp) {
        merged_broker.timestamp = document->get_by_path<bool>({"broker", "timestamp"}).try_get();
    }

    // Only reached when nothing above threw, so a partly merged document never reaches the record.
    system = std::move(merged_system);
    broker = std::move(merged_broker);
}

}  // namespace orq
