#include "server/http/TlsMaterial.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>

using namespace norvane::server;
namespace fs = std::filesystem;

namespace {

class TlsMaterialTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "tls-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    static std::string read(const fs::path& path)
    {
        std::ostringstream text;
        text << std::ifstream(path, std::ios::binary).rdbuf();
        return text.str();
    }
    static unsigned mode(const fs::path& path)
    {
        struct stat info { };
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFF;
    }

    fs::path dir;
};

// The pin the way the test certificate helper computes it: from the private key's public half.
std::string pinFromKeyFile(const fs::path& keyPath)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(keyPath.c_str(), "r"), std::fclose);
    if (!file)
        return "no key file";
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    unsigned char* der = nullptr;
    const int length = key ? i2d_PUBKEY(key.get(), &der) : 0;
    if (length <= 0)
        return "no public key";
    unsigned char digest[32];
    EVP_Digest(der, static_cast<std::size_t>(length), digest, nullptr, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, 32);
    return "sha256//" + std::string(reinterpret_cast<char*>(encoded));
}

template <typename Result> long codeOf(const Result& result)
{
    return result.error ? result.error->code : 0;
}

} // namespace

TEST_F(TlsMaterialTest, CreatesOnceWithPrivateModesAndReusesAfterwards)
{
    const auto first = ensureSelfSigned(dir);
    ASSERT_TRUE(first.ok()) << first.error->description;
    EXPECT_TRUE(first.material.created);
    EXPECT_EQ(first.material.certificatePath, dir / "tls" / "cert.pem");
    EXPECT_EQ(first.material.keyPath, dir / "tls" / "key.pem");
    EXPECT_EQ(first.material.pin.rfind("sha256//", 0), 0u);
    EXPECT_EQ(first.material.pin.size(), 8u + 44u);
    EXPECT_EQ(mode(dir / "tls"), 0700u);
    EXPECT_EQ(mode(first.material.keyPath), 0600u);
    EXPECT_EQ(mode(first.material.certificatePath), 0600u);
    const std::string certificate = read(first.material.certificatePath);
    const std::string key = read(first.material.keyPath);

    // Loosened modes are narrowed again; the files themselves stay.
    ::chmod((dir / "tls").c_str(), 0755);
    ::chmod(first.material.keyPath.c_str(), 0644);
    const auto second = ensureSelfSigned(dir);
    ASSERT_TRUE(second.ok()) << second.error->description;
    EXPECT_FALSE(second.material.created);
    EXPECT_EQ(second.material.pin, first.material.pin);
    EXPECT_EQ(read(second.material.certificatePath), certificate);
    EXPECT_EQ(read(second.material.keyPath), key);
    EXPECT_EQ(mode(dir / "tls"), 0700u);
    EXPECT_EQ(mode(first.material.keyPath), 0600u);

    // A key whose certificate went missing gets a new certificate, and the pin stays.
    fs::remove(first.material.certificatePath);
    const auto third = ensureSelfSigned(dir);
    ASSERT_TRUE(third.ok()) << third.error->description;
    EXPECT_TRUE(third.material.created);
    EXPECT_EQ(third.material.pin, first.material.pin);
    EXPECT_NE(read(third.material.certificatePath), certificate); // a new serial at least
}

TEST_F(TlsMaterialTest, CertificateNamesTheLoopbackHostForTenYearsAndItsPinAgreesWithOthers)
{
    const auto made = ensureSelfSigned(dir);
    ASSERT_TRUE(made.ok()) << made.error->description;

    const auto pin = loadPin(made.material.certificatePath);
    ASSERT_TRUE(pin.ok()) << pin.error->description;
    EXPECT_EQ(pin.pin, made.material.pin);
    EXPECT_EQ(pin.pin, pinFromKeyFile(made.material.keyPath));
    EXPECT_EQ(pinOfCertificatePem(read(made.material.certificatePath)).pin, made.material.pin);

    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(made.material.certificatePath.c_str(), "r"), std::fclose);
    std::unique_ptr<X509, void (*)(X509*)> certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(X509_get_version(certificate.get()), X509_VERSION_3);
    EXPECT_EQ(X509_check_host(certificate.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(certificate.get(), "127.0.0.1", 0), 1);
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(certificate.get())), 1);
    EXPECT_GE(days, 3650);
    EXPECT_LE(days, 3660);

    // The recipe curl documents for pins, through the command line tool.
    const std::string command = "openssl x509 -in '" + made.material.certificatePath.string()
        + "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | openssl base64 -A";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    char output[128] = {};
    const std::size_t got = std::fread(output, 1, sizeof output - 1, pipe.get());
    if (got == 0)
        GTEST_SKIP() << "the openssl command line tool is not available";
    EXPECT_EQ("sha256//" + std::string(output, got), made.material.pin);
}

TEST_F(TlsMaterialTest, DamagedOrMismatchedFilesAreErrorsAndStayUntouched)
{
    const auto made = ensureSelfSigned(dir);
    ASSERT_TRUE(made.ok()) << made.error->description;
    const fs::path keyPath = made.material.keyPath;
    const fs::path certificatePath = made.material.certificatePath;

    std::ofstream(keyPath, std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\nnot base64 at all\n";
    auto damaged = ensureSelfSigned(dir);
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error->code, static_cast<long>(TlsError::BadKey));
    EXPECT_NE(damaged.error->description.find("key.pem"), std::string::npos);
    EXPECT_EQ(read(keyPath), "-----BEGIN PRIVATE KEY-----\nnot base64 at all\n");
    EXPECT_EQ(codeOf(loadTlsMaterial(certificatePath, keyPath)), static_cast<long>(TlsError::BadKey));

    fs::remove(keyPath);
    EXPECT_EQ(codeOf(ensureSelfSigned(dir)), static_cast<long>(TlsError::Incomplete));
    EXPECT_TRUE(fs::exists(certificatePath));

    // A fresh pair beside it: its key does not belong to the old certificate.
    const fs::path other = dir / "other";
    const auto fresh = ensureSelfSigned(other);
    ASSERT_TRUE(fresh.ok()) << fresh.error->description;
    EXPECT_NE(fresh.material.pin, made.material.pin);
    fs::copy_file(fresh.material.keyPath, keyPath);
    EXPECT_EQ(codeOf(ensureSelfSigned(dir)), static_cast<long>(TlsError::KeyMismatch));
    EXPECT_EQ(codeOf(loadTlsMaterial(certificatePath, keyPath)), static_cast<long>(TlsError::KeyMismatch));
    const auto given = loadTlsMaterial(fresh.material.certificatePath, fresh.material.keyPath);
    ASSERT_TRUE(given.ok()) << given.error->description;
    EXPECT_EQ(given.material.pin, fresh.material.pin);

    std::ofstream(certificatePath, std::ios::trunc) << "garbage";
    EXPECT_EQ(codeOf(loadPin(certificatePath)), static_cast<long>(TlsError::BadCertificate));
    EXPECT_EQ(codeOf(loadPin(dir / "missing.pem")), static_cast<long>(TlsError::Io));
    EXPECT_EQ(codeOf(pinOfCertificatePem("")), static_cast<long>(TlsError::BadCertificate));
}
