// The statistics catalogue of the last manifest a client's queries planned
// against, kept until the manifest changes: the catalogue is built from the
// manifest alone, so queries between two commits share one.
#pragma once

#include <memory>
#include <mutex>

#include "query/cost/statistics.h"
#include "storage/log/manifest.h"

namespace zorbel::driver {

class CatalogMemo {
 public:
  // The catalogue of `manifest`: the one kept when it was built from this
  // very manifest, else a new one, which is then kept instead.
  std::shared_ptr<const plan::StatisticsCatalog> of(const std::shared_ptr<const ManifestHandle>& manifest);

 private:
  std::mutex mu_;
  std::shared_ptr<const ManifestHandle> manifest_;
  std::shared_ptr<const plan::StatisticsCatalog> catalog_;
};

}  // namespace zorbel::driver
