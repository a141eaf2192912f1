/*
 * Keeps one catalogue and reuses it while callers pass the same manifest pointer; equal contents
 * behind another pointer cause a rebuild.
 */
#include "query/driver/catalog_memo.h"

#include <utility>

namespace zorbel::driver {

std::shared_ptr<const plan::StatisticsCatalog> CatalogMemo::of(const std::shared_ptr<const ManifestHandle>& manifest) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (catalog_ && manifest_ == manifest) return catalog_;
  }
  // Built with the mutex released, so callers may build at the same time; the last to store is
  // kept.
  auto built = std::make_shared<const plan::StatisticsCatalog>(plan::StatisticsCatalog::from_manifest(manifest->manifest));
  std::lock_guard<std::mutex> lock(mu_);
  manifest_ = manifest;
  catalog_ = built;
  return built;
}

}  // namespace zorbel::driver
