/*
 * Makes the TLS test files by running the openssl command as a child process, all inside the
 * object's temporary directory. The constructor first writes an OpenSSL configuration whose
 * sections supply the certificate extensions, then creates the self-signed authority, then calls
 * issue() for each name, which needs the authority's key and certificate already in place. Last
 * comes a self-signed client certificate apart from the authority. Every step goes through
 * openssl(), which looks the program up on PATH again each time and throws on a nonzero exit code.
 */
#include "test_certificates.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace orq::test {

namespace {

// The sections the commands refer to; the distinguished names come from -subj.
constexpr const char* openssl_config = R"([req]
distinguished_name = dn
prompt = no

[dn]
CN = unused

[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
authorityKeyIdentifier = keyid

[other_name]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:elsewhere.invalid
authorityKeyIdentifier = keyid

[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
)";

// The openssl command, looked up on PATH (child_process does not search it).
std::string openssl_program() {
    const char* const path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t begin = 0;
    // Walks PATH one colon-separated entry at a time; with "/usr/bin:/bin" (13 characters) it
    // tries "/usr/bin/openssl", then begin becomes 9 and the last entry ends at the string's end,
    // giving "/bin/openssl", after which begin is 14 and the loop stops.
    while (begin <= directories.size()) {
        const std::size_t end = std::min(directories.find(':', begin), directories.size());
        const std::string candidate = directories.substr(begin, end - begin) + "/openssl";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        begin = end + 1;
    }
    throw std::runtime_error("the openssl command is not installed (scripts/setup.sh installs it)");
}

// A fresh P-256 EC key for each request; -nodes writes the private key unencrypted, so openssl
// never asks for a passphrase.
const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

test_certificates::test_certificates() {
    write_file(m_dir.file("openssl.cnf"), openssl_config);
    std::vector<std::string> authority = {"req",         "-x509",    "-config", m_dir.file("openssl.cnf"),
                                          "-extensions", "authority"};
    authority.insert(authority.end(), new_key.begin(), new_key.end());
    // The authority gets its CA extensions from the "authority" section and is valid for two days,
    // like every certificate made here.
    authority.insert(authority.end(), {"-keyout", m_dir.file("ca.key"), "-out", ca_file(), "-days", "2", "-subj",
                                       "/CN=orq test authority"});
    openssl(authority);
    // Each certificate signed by the authority gets its own serial number: 1, 2 and 3.
    issue("server", "127.0.0.1", "server", 1);
    issue("other", "elsewhere.invalid", "other_name", 2);
    issue("client", "orq test client", "client", 3);

    // Uses the "client" section, so it is shaped like a real client certificate, but it is signed
    // only by its own key.
    std::vector<std::string> self_signed = {"req",         "-x509", "-config", m_dir.file("openssl.cnf"),
                                            "-extensions", "client"};
    self_signed.insert(self_signed.end(), new_key.begin(), new_key.end());
    self_signed.insert(self_signed.end(), {"-keyout", self_signed_key_file(), "-out", self_signed_certificate_file(),
                                           "-days", "2", "-subj", "/CN=orq test stranger"});
    openssl(self_signed);
}

void test_certificates::issue(const std::string& _name, const std::string& _common_name, const std::string& _extensions,
                              int _serial) const {
    std::vector<std::string> request = {"req", "-new", "-config", m_dir.file("openssl.cnf")};
    request.insert(request.end(), new_key.begin(), new_key.end());
    request.insert(request.end(), {"-keyout", m_dir.file(_name + ".key"), "-out", m_dir.file(_name + ".csr"), "-subj",
                                   "/CN=" + _common_name});
    openssl(request);
    // Signs the request with the authority's key, taking the extensions from the section of the
    // same configuration file that _extensions names.
    openssl({"x509", "-req", "-in", m_dir.file(_name + ".csr"), "-CA", ca_file(), "-CAkey", m_dir.file("ca.key"),
             "-set_serial", std::to_string(_serial), "-days", "2", "-extfile", m_dir.file("openssl.cnf"), "-extensions",
             _extensions, "-out", m_dir.file(_name + ".pem")});
}

void test_certificates::openssl(const std::vector<std::string>& _arguments) const {
    std::vector<std::string> argv = {openssl_program()};
    argv.insert(argv.end(), _arguments.begin(), _arguments.end());
    child_process process(argv);
    const int code = process.exit_code(std::chrono::seconds(60));
    if (code != 0) {
        // Joins the full command line into the error message, together with openssl's stdout and
        // stderr.
        std::string command;
        for (const auto& argument : argv) {
            command += argument + " ";
        }
        throw std::runtime_error("openssl failed (" + std::to_string(code) + "): " + command + "\n" +
                                 process.stdout_text() + process.stderr_text());
    }
}

}  // namespace orq::test
