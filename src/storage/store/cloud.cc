/*
 * Picks the back end by the URI's scheme. Each branch works the same way: the back end's own
 * config_from checks the URI and the process environment, and a store is made only if that
 * succeeds, taking the settings over by move. Callers get an ObjectStore pointer and need not know
 * which kind it is.
 */
#include "storage/store/cloud.h"

#include "core/env.h"
#include "storage/store/azure/azure_config.h"
#include "storage/store/azure/azure_store.h"
#include "storage/store/gcs/gcs_store.h"
#include "storage/store/s3/s3_config.h"
#include "storage/store/s3/s3_store.h"

namespace zorbel {

Result<std::shared_ptr<ObjectStore>, std::string> open_cloud_store(const CloudUri& uri) {
  EnvLookup env = process_env();
  switch (uri.scheme) {
    case CloudUri::Scheme::S3: {
      auto config = s3::config_from(uri, env);
      if (!config.ok()) return Err(std::move(config).error());
      return std::shared_ptr<ObjectStore>(std::make_shared<s3::S3Store>(std::move(*config)));
    }
    case CloudUri::Scheme::Gs: {
      auto config = gcs::config_from(uri, env);
      if (!config.ok()) return Err(std::move(config).error());
      return std::shared_ptr<ObjectStore>(std::make_shared<gcs::GcsStore>(std::move(*config)));
    }
    case CloudUri::Scheme::Az: {
      auto config = azure::config_from(uri, env);
      if (!config.ok()) return Err(std::move(config).error());
      return std::shared_ptr<ObjectStore>(std::make_shared<azure::AzureStore>(std::move(*config)));
    }
  }
  // Reached only by a scheme value outside the three cases.
  return Err(std::string("unknown cloud scheme"));
}

}  // namespace zorbel
