#include "xnet/roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>
#include <string_view>

#include "core/errors/errors.h"

namespace tw::xnet {
namespace detail {
extern const std::string_view kEmbeddedRoots;
}  // namespace detail
namespace {

std::mutex g_mu;
std::shared_ptr<const std::string> g_roots;  // guarded by g_mu; set once
int g_count = 0;                             // guarded by g_mu

// Counts the certificates of `pem`; -1 when any block fails to parse.
int CountCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    X509_free(cert);
    ++n;
  }
  // The loop ends at the end of the data (PEM_R_NO_START_LINE) or at a
  // block that does not parse.
  unsigned long err = ERR_peek_last_error();
  const bool clean_end =
      ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  BIO_free(bio);
  return clean_end ? n : -1;
}

}  // namespace

std::shared_ptr<const std::string> EmbeddedRoots() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_roots) {
    const int n = CountCertificates(detail::kEmbeddedRoots);
    if (n <= 0) throw Failure("invalid PEM");
    g_count = n;
    g_roots = std::make_shared<const std::string>(detail::kEmbeddedRoots);
  }
  return g_roots;
}

int EmbeddedRootCount() {
  EmbeddedRoots();
  std::lock_guard<std::mutex> lk(g_mu);
  return g_count;
}

}  // namespace tw::xnet
