// The HTTP client over TLS against a real HTTPS server on loopback whose
// certificates a private authority made for the test: verification with the
// authority's file, the refusals without it or for another name, client
// certificates, verification turned off, and TLS files checked at creation.

#include <core/core.hpp>
#include <core/events_loop.hpp>
#include <core/exception.hpp>
#include <core/http/client.hpp>
#include <core/logger.hpp>

#include "http_server.hpp"
#include "http_loop_test.hpp"
#include "test_certificates.hpp"

#include <boost/optional/optional_io.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orq::libs::core;
using namespace std::chrono_literals;
using orq::test::http_request_record;
using orq::test::http_server;
using orq::test::http_tls;

namespace {

// A refusal by the transport, with libcurl's reason.
bool refused_with(const http::result& _result, const std::string& _reason) {
    return !_result.status_code() && _result.error() && _result.error()->find(_reason) != std::string::npos;
}

class http_client_tls_test : public orq::test::http_loop_test {
protected:
    http_client_tls_test() : http_loop_test("http-client-tls-test") {}

    orq::test::test_certificates m_certificates;
    http_tls m_tls{m_certificates.server_certificate_file(), m_certificates.server_key_file(), ""};
    http_server m_server{{}, m_tls};

    http::client_options trusting() const {
        http::client_options options;
        options.ca_file = m_certificates.ca_file();
        return options;
    }
};

// Catches: the CA file not used (the system's authorities do not know ours),
// a certificate of an unknown authority or for another name accepted, and a
// refusal that does not say what is wrong with the certificate.
TEST_F(http_client_tls_test, the_servers_certificate_is_verified_against_the_given_authority) {
    auto trusted = m_loop->create_http_client(m_server.base_url(), trusting());
    const auto sync = trusted->perform_request(http::method::get, "/");
    ASSERT_TRUE(sync.data()) << sync.error();
    EXPECT_EQ(*sync.data(), "ok");
    EXPECT_TRUE(await(trusted->perform_async_request(http::method::post, "/", "{}", {}, {})).ok());
    ASSERT_EQ(m_server.request_count(), 2u);

    auto system_trust = m_loop->create_http_client(m_server.base_url(), http::client_options());
    const auto unknown = system_trust->perform_request(http::method::get, "/");
    EXPECT_TRUE(refused_with(unknown, "SSL certificate problem")) << unknown.error();

    const http_tls other_name{m_certificates.other_name_certificate_file(), m_certificates.other_name_key_file(), ""};
    http_server misnamed({}, other_name);
    auto to_misnamed = m_loop->create_http_client(misnamed.base_url(), trusting());
    const auto mismatch = to_misnamed->perform_request(http::method::get, "/");
    EXPECT_TRUE(refused_with(mismatch, "name")) << mismatch.error();
    EXPECT_TRUE(refused_with(mismatch, "127.0.0.1")) << mismatch.error();

    EXPECT_EQ(m_server.request_count(), 2u);
    EXPECT_EQ(misnamed.request_count(), 0u);
}

// Catches: the client certificate or its key not presented, and a server
// that wants one being reached without it (or with one nobody signed).
TEST_F(http_client_tls_test, a_server_that_requires_a_client_certificate_accepts_ours_only) {
    http_tls mutual = m_tls;
    mutual.client_ca_file = m_certificates.ca_file();
    http_server strict({}, mutual);

    http::client_options with_certificate = trusting();
    with_certificate.certificate_file = m_certificates.client_certificate_file();
    with_certificate.key_file = m_certificates.client_key_file();
    auto accepted = m_loop->create_http_client(strict.base_url(), with_certificate);
    EXPECT_TRUE(accepted->perform_request(http::method::get, "/").ok());
    const auto async = await(accepted->perform_async_request(http::method::get, "/", "", {}, {}));
    EXPECT_TRUE(async.ok()) << async.error();
    ASSERT_EQ(strict.request_count(), 2u);

    auto without = m_loop->create_http_client(strict.base_url(), trusting());
    const auto refused = without->perform_request(http::method::get, "/");
    EXPECT_FALSE(refused.status_code()) << refused.status_code();
    EXPECT_TRUE(refused.error()) << refused.status_code();

    http::client_options stranger = trusting();
    stranger.certificate_file = m_certificates.self_signed_certificate_file();
    stranger.key_file = m_certificates.self_signed_key_file();
    auto unknown = m_loop->create_http_client(strict.base_url(), stranger);
    const auto refused_stranger = unknown->perform_request(http::method::get, "/");
    EXPECT_FALSE(refused_stranger.status_code()) << refused_stranger.status_code();

    EXPECT_TRUE(orq::test::wait_until([&] { return strict.failed_handshakes() >= 2; }));
    EXPECT_EQ(strict.request_count(), 2u);
}

// Catches: verify_peer = false still refusing an unknown authority or
// another name, and the warning missing or logged per request.
TEST_F(http_client_tls_test, without_verification_any_certificate_goes_and_one_warning_says_so) {
    http::client_options careless;
    careless.verify_peer = false;
    auto client = m_loop->create_http_client(m_server.base_url(), careless);
    EXPECT_TRUE(client->perform_request(http::method::get, "/").ok());
    EXPECT_TRUE(await(client->perform_async_request(http::method::get, "/", "", {}, {})).ok());
    EXPECT_TRUE(client->perform_request(http::method::get, "/").ok());

    const http_tls other_name{m_certificates.other_name_certificate_file(), m_certificates.other_name_key_file(), ""};
    http_server misnamed({}, other_name);
    auto to_misnamed = m_loop->create_http_client(misnamed.base_url(), careless);
    EXPECT_TRUE(to_misnamed->perform_request(http::method::get, "/").ok());
    to_misnamed.reset();

    const std::string warning = "does not verify its servers";
    const auto first = m_syslog.wait_for(m_server.base_url() + " " + warning);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->level(), LOG_WARNING);
    ASSERT_TRUE(m_syslog.wait_for(misnamed.base_url() + " " + warning));
    std::size_t warnings = 0;
    for (const auto& record : m_syslog.records()) {
        warnings += record.message.find(warning) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(warnings, 2u);
}

// Catches: a missing, unreadable or non-PEM TLS file, or a key without its
// certificate, accepted at creation (and failing only at the first request),
// and an error that does not name the file.
TEST_F(http_client_tls_test, tls_files_that_cannot_be_used_fail_at_creation) {
    orq::test::temp_dir dir;
    orq::test::write_file(dir.file("not-pem.txt"), "just text\n");
    const auto refused = [&](http::client_options _options, const std::string& _file, const std::string& _why) {
        try {
            m_loop->create_http_client(m_server.base_url(), _options);
            ADD_FAILURE() << _file << " accepted";
        } catch (const orq::libs::core::exception& _error) {
            EXPECT_NE(_error.get_string_error().find(_file), std::string::npos) << _error.get_string_error();
            EXPECT_NE(_error.get_string_error().find(_why), std::string::npos) << _error.get_string_error();
        }
    };
    http::client_options options;
    options.ca_file = dir.file("missing.pem");
    refused(options, options.ca_file, "No such file");
    options = trusting();
    options.certificate_file = dir.path();
    refused(options, dir.path(), "Is a directory");
    options = trusting();
    options.certificate_file = dir.file("not-pem.txt");
    refused(options, options.certificate_file, "PEM");
    options = trusting();
    options.key_file = m_certificates.client_key_file();
    refused(options, options.key_file, "no certificate file");
    EXPECT_EQ(m_server.connection_count(), 0);
}

}  // namespace
