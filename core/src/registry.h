// Process-wide maps keyed by SSL_CTX identity. BoringSSL callbacks receive
// only the connection, so they find their context's settings here through
// SSL_get_SSL_CTX, which also follows a context swapped in mid-handshake.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/base.h>

namespace velk {

template <typename Value>
class CtxRegistry {
 public:
  // Earlier values are released after the lock (in |value|'s destructor):
  // releasing may call out, e.g. into Python.
  void put(const SSL_CTX* ctx, std::shared_ptr<Value> value) {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(map_[ctx], value);
  }

  std::shared_ptr<Value> get(const SSL_CTX* ctx) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(ctx);
    return it == map_.end() ? nullptr : it->second;
  }

  void remove(const SSL_CTX* ctx) {
    std::shared_ptr<Value> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = map_.find(ctx);
      if (it == map_.end()) return;
      old = std::move(it->second);
      map_.erase(it);
    }
  }

 private:
  mutable std::mutex mu_;
  std::map<const SSL_CTX*, std::shared_ptr<Value>> map_;
};

class KeylogWriter;
class SniCallback;

CtxRegistry<const std::vector<std::string>>& alpn_registry();
CtxRegistry<KeylogWriter>& keylog_registry();
CtxRegistry<SniCallback>& sni_registry();

// Shared by every core Context on one SSL_CTX; the last holder's release
// removes that SSL_CTX's entries from all three registries. Connections do
// not hold it.
class RegistryKey {
 public:
  explicit RegistryKey(const SSL_CTX* ctx) : ctx_(ctx) {}
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

 private:
  const SSL_CTX* ctx_;
};

}  // namespace velk
