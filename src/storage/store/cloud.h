// Construction of the cloud object stores (Amazon S3, Google Cloud Storage,
// Azure Blob Storage) from a parsed cloud URI.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "storage/store/object_store.h"
#include "storage/store/uri.h"

namespace zorbel {

// Builds the back end the URI names, configured from the environment and
// then from the URI. The error is the back end's message.
Result<std::shared_ptr<ObjectStore>, std::string> open_cloud_store(const CloudUri& uri);

}  // namespace zorbel
