#include "storage/store/cloud.h"

namespace zorbel {

Result<std::shared_ptr<ObjectStore>, std::string> open_cloud_store(const CloudUri& uri) {
  const char* name = uri.scheme == CloudUri::Scheme::S3   ? "s3"
                     : uri.scheme == CloudUri::Scheme::Gs ? "gs"
                                                          : "az";
  return Err(std::string("the ") + name + " back end is not available in this build");
}

}  // namespace zorbel
