#pragma once

#include <string>
#include <vector>

namespace vemora::testing {

// A certificate with its private key, both PEM.
struct CertKey {
  std::string certPem;
  std::string keyPem;
};

// A certificate authority made afresh for a test: an EC P-256 key and a
// self-signed CA certificate, written to a temporary folder that goes with the
// object. Not thread-safe while issuing; the results are plain values.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A PEM file holding only this CA's certificate: a trust store for a client.
  const std::string& BundlePath() const { return bundlePath_; }
  const std::string& CertPem() const { return ca_.certPem; }

  // A server certificate signed by this CA for `names`, each a DNS name or an
  // IP literal ("localhost", "127.0.0.1"), valid from an hour ago for 30 days.
  CertKey Issue(const std::vector<std::string>& names) const;

 private:
  CertKey ca_;
  std::string dir_;
  std::string bundlePath_;
};

}  // namespace vemora::testing
