// The HTTP client against a local HTTPS server with a test CA made at test time.
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/http/https_test_server.h"

namespace http {
namespace {

// One temporary folder and test CA serve the whole suite. The default CA file is reset after every
// test, because some tests set it for the whole process.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp fills in the XXXXXX in place, so after the call dir_ holds the name of the folder it
    // made.
    dir_ = new std::string((std::filesystem::temp_directory_path() / "kasse-http-pki-XXXXXX").string());
    ASSERT_NE(::mkdtemp(dir_->data()), nullptr);
    pki_ = new tls_test::TestPki;
    ASSERT_TRUE(tls_test::make_test_pki(*dir_, *pki_)) << "openssl could not make the test certificates";
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
    delete pki_;
    set_default_ca_file("");
  }
  // Without this, a CA set by one test would make another test's trust check pass.
  void TearDown() override { set_default_ca_file(""); }

  static std::string url(uint16_t port, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  static std::string* dir_;
  static tls_test::TestPki* pki_;
};
std::string* ClientTest::dir_ = nullptr;
tls_test::TestPki* ClientTest::pki_ = nullptr;

TEST_F(ClientTest, GetSendsTheCallersHeaderLinesInOrderAndSpelling) {
  tls_test::HttpsTestServer server(pki_->server_cert, pki_->server_key,
                               [](const std::string& target) { return tls_test::Reply{200, "hallo " + target}; });
  ASSERT_TRUE(server.ok());
  ClientRequest r;
  r.url = url(server.port(), "/detail?ean=123");
  // Lower-case "authorization" shows that spelling is kept. "Accept:" with no value makes curl
  // drop its default Accept header.
  r.headers = {"authorization: Basic eA==", "X-Zweite: b", "Accept:"};
  r.ca_file = pki_->ca;
  ClientResponse a = fetch(r);
  ASSERT_TRUE(a.transferred) << a.error;
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.success());
  EXPECT_EQ(a.body, "hallo /detail?ean=123");
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string& h = heads[0];
  // rfind(..., 0) == 0 checks that the head starts with this request line.
  EXPECT_EQ(h.rfind("GET /detail?ean=123 HTTP/1.1\r\n", 0), 0u) << h;
  size_t first = h.find("\r\nauthorization: Basic eA==\r\n");
  size_t second = h.find("\r\nX-Zweite: b");
  ASSERT_NE(first, std::string::npos) << h;
  ASSERT_NE(second, std::string::npos) << h;
  EXPECT_LT(first, second);
  EXPECT_EQ(h.find("Accept:"), std::string::npos) << "an empty header line removes the default";
}

TEST_F(ClientTest, PostSendsItsBody) {
  tls_test::HttpsTestServer server(pki_->server_cert, pki_->server_key,
                               [](const std::string&) { return tls_test::Reply{200, "ok"}; });
  set_default_ca_file(pki_->ca);
  ClientRequest r;
  r.method = "POST";
  r.url = url(server.port(), "/p");
  r.headers = {"Content-Type: application/x-www-form-urlencoded"};
  r.body = "a=1&b";
  ClientResponse a = fetch(r);
  ASSERT_TRUE(a.success()) << a.error;
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("POST /p HTTP/1.1\r\n", 0), 0u);
  // 5 is the size of "a=1&b".
  EXPECT_NE(heads[0].find("Content-Length: 5"), std::string::npos) << heads[0];
}

TEST_F(ClientTest, AnErrorStatusIsTransferredButNoSuccess) {
  tls_test::HttpsTestServer server(pki_->server_cert, pki_->server_key,
                               [](const std::string&) { return tls_test::Reply{404, "nicht da"}; });
  // No CA file has been set yet, so this first attempt must fail the certificate check.
  ClientResponse a = get(url(server.port(), "/x"), {}, 2000, 5000);
  // Without a CA file nothing trusts the test CA: certificate checking is always on.
  EXPECT_FALSE(a.transferred);
  EXPECT_FALSE(a.error.empty());
  set_default_ca_file(pki_->ca);
  a = get(url(server.port(), "/x"), {}, 2000, 5000);
  ASSERT_TRUE(a.transferred) << a.error;
  EXPECT_EQ(a.status, 404);
  EXPECT_FALSE(a.success());
}

TEST_F(ClientTest, ACertificateOfAnotherCaIsRefused) {
  // The server shows a certificate that the test CA did not sign.
  tls_test::HttpsTestServer server(pki_->rogue_cert, pki_->rogue_key,
                               [](const std::string&) { return tls_test::Reply{200, "geheim"}; });
  set_default_ca_file(pki_->ca);
  ClientResponse a = get(url(server.port(), "/"), {}, 2000, 5000);
  EXPECT_FALSE(a.transferred);
  EXPECT_TRUE(a.body.empty());
  // The handshake fails before curl sends anything, so the server records no head.
  EXPECT_TRUE(server.heads().empty()) << "no request may reach a server that failed the check";
}

TEST_F(ClientTest, ASilentServerEndsInTheTimeOut) {
  tls_test::SilentServer server;
  ASSERT_TRUE(server.ok());
  set_default_ca_file(pki_->ca);
  // 200 ms to connect and 400 ms in all. The silent server never answers, so the total time-out
  // has to end the call.
  ClientResponse a = get(url(server.port(), "/"), {}, 200, 400);
  EXPECT_FALSE(a.transferred);
  EXPECT_EQ(a.status, 0);
  EXPECT_FALSE(a.error.empty());
}

TEST_F(ClientTest, OnlyHttpAndHttpsAreSpoken) {
  // Refused by the http/https restriction. The DELETE below fails before any connection, so port 1
  // is never reached.
  ClientResponse a = get("file:///etc/hostname");
  EXPECT_FALSE(a.transferred);
  ClientRequest r;
  r.method = "DELETE";
  r.url = "https://127.0.0.1:1/";
  EXPECT_FALSE(fetch(r).transferred);
}

TEST(UrlEncode, KeepsOnlyUnreservedCharacters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"4001234567890", "4001234567890"}, {"a b&c=d", "a%20b%26c%3Dd"}, {"#1/2?", "%231%2F2%3F"},
               {"\x81-._~", "%81-._~"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(url_encode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace http
