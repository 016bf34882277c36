/*
 * Holds the three never-freed registries and clears one SSL_CTX's entries from all of them when
 * its RegistryKey is destroyed.
 */
#include "registry.h"

#include "keylog.h"
#include "sni.h"

namespace velk {

// Deliberately leaked: callbacks may run during static destruction.
CtxRegistry<const std::vector<std::string>>& alpn_registry() {
  static auto* r = new CtxRegistry<const std::vector<std::string>>;
  return *r;
}

CtxRegistry<KeylogWriter>& keylog_registry() {
  static auto* r = new CtxRegistry<KeylogWriter>;
  return *r;
}

CtxRegistry<SniCallback>& sni_registry() {
  static auto* r = new CtxRegistry<SniCallback>;
  return *r;
}

// Removing a context a registry lacks does nothing.
RegistryKey::~RegistryKey() {
  alpn_registry().remove(ctx_);
  keylog_registry().remove(ctx_);
  sni_registry().remove(ctx_);
}

}  // namespace velk
