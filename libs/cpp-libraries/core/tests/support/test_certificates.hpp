#pragma once

// Certificates for TLS tests, made afresh for each use with the openssl
// command (nothing secret is kept in the sources): a private authority and,
// signed by it, a server certificate for 127.0.0.1 and localhost, a server
// certificate for another name, and a client certificate. EC keys, so that
// making them takes milliseconds.

#include "test_support.hpp"

#include <string>

namespace orq::test {

class test_certificates {
public:
    // Throws std::runtime_error with openssl's output when a step fails.
    test_certificates();

    // The authority's certificate: the trust anchor a client is given.
    std::string ca_file() const { return m_dir.file("ca.pem"); }
    // For 127.0.0.1 and localhost.
    std::string server_certificate_file() const { return m_dir.file("server.pem"); }
    std::string server_key_file() const { return m_dir.file("server.key"); }
    // For "elsewhere.invalid" only: a name a client at 127.0.0.1 must refuse.
    std::string other_name_certificate_file() const { return m_dir.file("other.pem"); }
    std::string other_name_key_file() const { return m_dir.file("other.key"); }
    std::string client_certificate_file() const { return m_dir.file("client.pem"); }
    std::string client_key_file() const { return m_dir.file("client.key"); }
    // A certificate and key no authority signed: a client certificate a
    // server must refuse.
    std::string self_signed_certificate_file() const { return m_dir.file("self.pem"); }
    std::string self_signed_key_file() const { return m_dir.file("self.key"); }

private:
    void openssl(const std::vector<std::string>& _arguments) const;
    // A key and a certificate for _name, signed by the authority with the
    // extensions of the configuration's section _extensions.
    void issue(const std::string& _name, const std::string& _common_name, const std::string& _extensions,
               int _serial) const;

    temp_dir m_dir;
};

}  // namespace orq::test
