// The exporter's web configuration: what is refused at load, and passwords.
#include "serve/web_config.hpp"

#include <crypt.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velmora::cli::serve {
namespace {

namespace fs = std::filesystem;

const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
const std::string kKey = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";

// bcrypt of `password` at cost 4 (fast), by libxcrypt itself.
std::string bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  auto data = std::make_unique<crypt_data>();
  return crypt_r(password.c_str(), salt, data.get());
}

class WebConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "webconfig.XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
    write("cert.pem", kPem);
    write("key.pem", kKey);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(WebConfigTest, ReadsFilesRelativeToTheConfigurationAndItsUsers) {
  fs::create_directory(dir_ / "ca");
  write("ca/ca.pem", kPem + kPem);
  const std::string largest = kPem + std::string((1 << 20) - kPem.size(), 'A');  // exactly the limit
  write("cert.pem", largest);
  const auto file = write("web.yml", "tls_server_config:\n  cert_file: cert.pem\n  key_file: " + (dir_ / "key.pem").string() +
                                         "\n  client_ca_file: ca/ca.pem\n  client_auth_type: RequireAndVerifyClientCert\n"
                                         "basic_auth_users:\n  alice: " + bcrypt("a") + "\n  '123': " + bcrypt("b") + "\n");
  const WebConfig config = loadWebConfig(file);
  ASSERT_TRUE(config.tls);
  EXPECT_EQ(config.tls->certificatePem, largest);
  EXPECT_EQ(config.tls->keyPem, kKey);
  EXPECT_EQ(config.tls->clientCaPem, kPem + kPem);
  EXPECT_EQ(config.tls->clientAuthType, "RequireAndVerifyClientCert");
  EXPECT_EQ(config.basicAuthUsers.size(), 2U);
  EXPECT_TRUE(config.basicAuthUsers.contains("123"));

  const WebConfig empty = loadWebConfig(write("empty.yml", ""));
  EXPECT_FALSE(empty.tls);
  EXPECT_TRUE(empty.basicAuthUsers.empty());
}

TEST_F(WebConfigTest, RefusesWhatCannotBeUsedAndSaysWhy) {
  const std::string tls = "tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n";
  const std::string hash = bcrypt("x");
  write("big.pem", kPem + std::string(1 << 20, 'A'));
  write("nul.pem", kPem + std::string(1, '\0'));
  ASSERT_EQ(::mkfifo((dir_ / "fifo.pem").c_str(), 0600), 0);
  const struct {
    std::string yaml, expected;
  } cases[] = {
      {"tls_server_config: [cert", "not valid YAML"},
      {std::string(100000, '['), "not valid YAML"},
      {"- tls_server_config", "not a mapping"},
      {"basic_auth_users: [alice]", "basic_auth_users must be a mapping"},
      {"tls_server_config: cert.pem", "tls_server_config must be a mapping"},
      {"tls_server_config:\n  cert_file: [a]\n  key_file: key.pem", "cert_file must be a file name"},
      {"http_server_config:\n  http2: false", "unknown key http_server_config"},
      {tls + "  min_version: TLS13", "unknown key tls_server_config.min_version"},
      {tls + "basic_auth_users: {}\nbasic_auth_users: {}", "key basic_auth_users given twice"},
      {"tls_server_config:\n  cert_file: cert.pem", "needs cert_file and key_file"},
      {"tls_server_config:\n  cert_file: none.pem\n  key_file: key.pem", "none.pem: cannot open: No such file"},
      {"tls_server_config:\n  cert_file: key.pem\n  key_file: key.pem", "key.pem: not a certificate in PEM"},
      {"tls_server_config:\n  cert_file: cert.pem\n  key_file: cert.pem", "cert.pem: not a private key"},
      {"tls_server_config:\n  cert_file: nul.pem\n  key_file: key.pem", "nul.pem: not a certificate"},
      {"tls_server_config:\n  cert_file: big.pem\n  key_file: key.pem", "big.pem: larger than 1 MiB"},
      {"tls_server_config:\n  cert_file: fifo.pem\n  key_file: key.pem", "fifo.pem: not a regular file"},
      {"tls_server_config:\n  cert_file: cert.pem\n  key_file: " + dir_.string(), "not a regular file"},
      {tls + "  client_auth_type: Sometimes", "client_auth_type must be one of"},
      {tls + "  client_auth_type: [NoClientCert]", "client_auth_type must be one of"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven", "needs client_ca_file"},
      {tls + "  client_ca_file: cert.pem", "client_ca_file is given but client_auth_type is NoClientCert"},
      {"basic_auth_users:\n  alice: secret", "user alice is not bcrypt"},
      {"basic_auth_users:\n  alice: $1$abc$" + std::string(52, 'a'), "user alice is not bcrypt"},
      {"basic_auth_users:\n  alice: " + hash.substr(0, 4) + "03" + hash.substr(6), "user alice is not bcrypt"},
      {"basic_auth_users:\n  alice: " + hash + "x", "user alice is not bcrypt"},
      {"basic_auth_users:\n  alice: " + hash.substr(0, 59) + "!", "user alice is not bcrypt"},
      {"basic_auth_users:\n  alice: ~", "user alice is not bcrypt"},
      {"basic_auth_users:\n  'a:b': " + hash, "user name a:b holds a colon"},
      {"basic_auth_users:\n  alice: " + hash + "\n  alice: " + hash, "user alice given twice"},
      {"# " + std::string(1 << 20, 'x'), "web.yml: larger than 1 MiB"},
  };
  const auto before = test::currentResources();
  for (const auto& c : cases) {
    const auto file = write("web.yml", c.yaml);
    try {
      loadWebConfig(file);
      ADD_FAILURE() << "accepted: " << c.yaml.substr(0, 200);
    } catch (const WebConfigError& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(loadWebConfig(dir_ / "absent.yml"), WebConfigError);
  EXPECT_TRUE(test::nothingLeakedSince(before));
}

TEST_F(WebConfigTest, AcceptsOnlyTheRightPasswordOfAKnownUser) {
  const auto file = write("web.yml", "basic_auth_users:\n  alice: " + bcrypt("secret") + "\n  bob: " + bcrypt("") + "\n");
  const WebConfig config = loadWebConfig(file);
  using namespace std::string_view_literals;
  const struct {
    std::string_view user, password;
    bool accepted;
  } cases[] = {
      {"alice", "secret", true},       {"alice", "Secret", false},         {"alice", "secre", false},
      {"alice", "secret\0x"sv, false}, {"alice", "", false},               {"bob", "", true},
      {"bob", "secret", false},        {"carol", "secret", false},         {"", "", false},
      {"Alice", "secret", false},      {"alice\0"sv, "secret", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkBasicAuth(config, c.user, c.password), c.accepted) << c.user << ":" << c.password;
  EXPECT_FALSE(checkBasicAuth(WebConfig{}, "alice", "secret"));

  // Concurrent checks of one configuration (run under ThreadSanitizer).
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (checkBasicAuth(config, "alice", (i + t) % 2 ? "secret" : "nope") != ((i + t) % 2 == 1)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace velmora::cli::serve
