// The object-store interface on the cloud back ends, each against a server
// on loopback started here: moto's S3 server and the small Cloud Storage and
// Azure Blob servers of the Python tests. A back end whose server cannot
// start (its Python package missing) is skipped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "storage/store/azure/azure_store.h"
#include "storage/store/gcs/gcs_store.h"
#include "storage/store/s3/s3_store.h"

extern char** environ;

namespace zorbel {
namespace {

// The Python tests' folder, beside the C++ tests' one.
std::string scripts_dir() {
  std::string data = ZORBEL_TEST_DATA_DIR;
  return data.substr(0, data.rfind("/cpp/")) + "/python/";
}
const std::string kScripts = scripts_dir();

const char* kMoto = R"(
import logging, os, sys, threading
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
logging.getLogger("werkzeug").setLevel(logging.ERROR)
from werkzeug.serving import make_server
from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
server = make_server("127.0.0.1", 0, DomainDispatcherApplication(create_backend_app), threaded=False)
print(server.server_port, flush=True)
server.serve_forever()
)";

const char* kMakeBucket = R"(
import sys, boto3
boto3.client("s3", endpoint_url=sys.argv[1], region_name="us-east-1", aws_access_key_id="k",
             aws_secret_access_key="s").create_bucket(Bucket="zorbel")
)";

// A child process that prints its port on its first line. It reads its
// standard input until the end and then exits, so it ends with this process
// whichever way this process ends.
class Server {
 public:
  explicit Server(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    if (pipe2(stdin_, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, stdin_[0], 0);
    args.insert(args.begin(), ZORBEL_PYTHON_EXECUTABLE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    close(stdin_[0]);
    FILE* out = fdopen(fds[0], "r");
    char line[64] = {0};
    if (out && fgets(line, sizeof line, out)) port_ = std::atoi(line);
    if (out) fclose(out);
  }
  ~Server() {
    if (stdin_[1] >= 0) close(stdin_[1]);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int stdin_[2] = {-1, -1};
};

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct Backend {
  std::unique_ptr<Server> server;
  std::shared_ptr<ObjectStore> store;
  std::string skip_reason;
};

Backend start(const std::string& name) {
  Backend b;
  CloudUri uri;
  uri.bucket = "zorbel";
  if (name == "s3") {
    b.server = std::make_unique<Server>(std::vector<std::string>{"-c", kMoto});
    if (b.server->port() == 0) return Backend{nullptr, nullptr, "moto's server did not start"};
    std::string cmd = std::string(ZORBEL_PYTHON_EXECUTABLE) + " -c '" + kMakeBucket + "' " + b.server->endpoint();
    if (std::system(cmd.c_str()) != 0) return Backend{nullptr, nullptr, "cannot create the bucket"};
    uri.scheme = CloudUri::Scheme::S3;
    uri.endpoint = b.server->endpoint();
    uri.allow_http = true;
    auto config = s3::config_from(uri, env_of({{"AWS_ACCESS_KEY_ID", "k"}, {"AWS_SECRET_ACCESS_KEY", "s"}}));
    EXPECT_TRUE(config.ok());
    b.store = std::make_shared<s3::S3Store>(std::move(*config));
  } else if (name == "gs") {
    b.server = std::make_unique<Server>(
        std::vector<std::string>{kScripts + "gcs_test_server.py", "-", "zorbel", "static-token"});
    if (b.server->port() == 0) return Backend{nullptr, nullptr, "the Cloud Storage server did not start"};
    uri.scheme = CloudUri::Scheme::Gs;
    auto config = gcs::config_from(
        uri, env_of({{"STORAGE_EMULATOR_HOST", b.server->endpoint()}, {"GOOGLE_OAUTH_ACCESS_TOKEN", "static-token"}}));
    EXPECT_TRUE(config.ok());
    b.store = std::make_shared<gcs::GcsStore>(std::move(*config));
  } else {
    std::string sas = "sv=1&sig=abc";
    b.server = std::make_unique<Server>(
        std::vector<std::string>{kScripts + "azure_test_server.py", "acct", "a2V5", sas, "zorbel"});
    if (b.server->port() == 0) return Backend{nullptr, nullptr, "the Azure server did not start"};
    uri.scheme = CloudUri::Scheme::Az;
    uri.bucket = "acct";
    uri.container = "zorbel";
    uri.endpoint = b.server->endpoint();
    uri.use_emulator = true;
    auto config = azure::config_from(uri, env_of({{"AZURE_STORAGE_SAS_TOKEN", sas}}));
    EXPECT_TRUE(config.ok());
    b.store = std::make_shared<azure::AzureStore>(std::move(*config));
  }
  return b;
}

class CloudStore : public ::testing::TestWithParam<std::string> {
 protected:
  static void TearDownTestSuite() { backends().clear(); }
  static std::map<std::string, Backend>& backends() {
    static std::map<std::string, Backend> all;
    return all;
  }
  void SetUp() override {
    auto& all = backends();
    if (!all.count(GetParam())) all.emplace(GetParam(), start(GetParam()));
    Backend& b = all.at(GetParam());
    if (!b.store) GTEST_SKIP() << b.skip_reason;
    store_ = b.store.get();
    // Each test works below a prefix of its own.
    root_ = ObjectPath::from_text(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  ObjectPath at(std::string_view rel) const { return ObjectPath::from_text(root_.text() + "/" + std::string(rel)); }
  std::vector<std::string> names(const std::vector<ObjectMeta>& metas) const {
    std::vector<std::string> out;
    for (const auto& m : metas) out.push_back(m.location.text().substr(root_.text().size() + 1));
    return out;
  }

  ObjectStore* store_ = nullptr;
  ObjectPath root_;
};

using Kind = ObjectStoreError::Kind;

TEST_P(CloudStore, CreateOnlyAndConditionalPuts) {
  ObjectPath p = at("pointer.json");
  auto first = store_->put(p, Bytes::copy_of("v1"), PutOptions::create());
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto again = store_->put(p, Bytes::copy_of("v1b"), PutOptions::create());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, Kind::AlreadyExists);

  auto swapped = store_->put(p, Bytes::copy_of("v2"), PutOptions::update(*first));
  ASSERT_TRUE(swapped.ok()) << swapped.error().to_string();
  EXPECT_NE(*swapped, *first);
  auto stale = store_->put(p, Bytes::copy_of("v3"), PutOptions::update(*first));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind, Kind::Precondition);
  EXPECT_NE(stale.error().message.find("CAS failed"), std::string::npos) << stale.error().message;

  auto missing = store_->put(at("absent"), Bytes::copy_of("x"), PutOptions::update(*first));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, Kind::Precondition);

  auto got = store_->get(p);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->bytes.view(), "v2");
  EXPECT_EQ(got->meta.tag, *swapped);
  auto head = store_->head(p);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->tag, *swapped);
  EXPECT_EQ(head->size, 2u);
  ASSERT_TRUE(store_->put(p, Bytes::copy_of("v4"), PutOptions::overwrite()).ok());
  EXPECT_EQ(store_->get(p)->bytes.view(), "v4");
}

TEST_P(CloudStore, GetsHeadsAndRanges) {
  ObjectPath p = at("data.bin");
  ASSERT_TRUE(store_->put(p, Bytes::copy_of("0123456789"), {}).ok());
  struct Case {
    uint64_t offset, length;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{0, 4, "0123"}, {3, 3, "345"}, {8, 100, "89"}, {10, 5, ""}, {4, 0, ""}}) {
    auto r = store_->get_range(p, c.offset, c.length);
    ASSERT_TRUE(r.ok()) << c.offset << ": " << r.error().to_string();
    EXPECT_EQ(r->view(), c.want) << c.offset;
  }
  EXPECT_FALSE(store_->get_range(p, 11, 2).ok());
  EXPECT_EQ(store_->get(at("nope")).error().kind, Kind::NotFound);
  EXPECT_EQ(store_->head(at("nope")).error().kind, Kind::NotFound);
  EXPECT_EQ(store_->get_range(at("nope"), 0, 1).error().kind, Kind::NotFound);
}

TEST_P(CloudStore, ListingsAndDelimiters) {
  for (const char* name : {"a/b/1", "a/b/2", "a/c", "a/d/e", "ab", "a/with space/x#y"}) {
    ASSERT_TRUE(store_->put(at(name), Bytes::copy_of(name), {}).ok()) << name;
  }
  auto all = store_->list(at("a"), std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(names(*all), (std::vector<std::string>{"a/b/1", "a/b/2", "a/c", "a/d/e", "a/with space/x%23y"}));
  EXPECT_EQ((*all)[2].size, 3u);
  auto after = store_->list(at("a"), at("a/b/2"));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(names(*after), (std::vector<std::string>{"a/c", "a/d/e", "a/with space/x%23y"}));
  auto level = store_->list_with_delimiter(at("a"));
  ASSERT_TRUE(level.ok()) << level.error().to_string();
  EXPECT_EQ(names(level->objects), (std::vector<std::string>{"a/c"}));
  std::vector<std::string> prefixes;
  for (const auto& p : level->common_prefixes) prefixes.push_back(p.text().substr(root_.text().size() + 1));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"a/b", "a/d", "a/with space"}));
  EXPECT_TRUE(store_->list(at("zzz"), std::nullopt)->empty());
}

TEST_P(CloudStore, CopyRenameDelete) {
  ASSERT_TRUE(store_->put(at("src"), Bytes::copy_of("payload"), {}).ok());
  ASSERT_TRUE(store_->put(at("taken"), Bytes::copy_of("other"), {}).ok());
  auto refused = store_->copy(at("src"), at("taken"), PutMode::Create);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::AlreadyExists);
  ASSERT_TRUE(store_->copy(at("src"), at("copy"), PutMode::Create).ok());
  EXPECT_EQ(store_->get(at("copy"))->bytes.view(), "payload");
  ASSERT_TRUE(store_->rename(at("copy"), at("moved"), PutMode::Overwrite).ok());
  EXPECT_EQ(store_->head(at("copy")).error().kind, Kind::NotFound);
  EXPECT_EQ(store_->get(at("moved"))->bytes.view(), "payload");
  ASSERT_TRUE(store_->delete_object(at("moved")).ok());
  ASSERT_TRUE(store_->delete_object(at("moved")).ok());  // already gone: fine
  EXPECT_EQ(store_->copy(at("moved"), at("x"), PutMode::Overwrite).error().kind, Kind::NotFound);
}

TEST_P(CloudStore, MultipartUploads) {
  std::string big;
  for (uint64_t i = 0; big.size() < 11 * 1024 * 1024 + 123; ++i) big += std::to_string(i * 7919) + ",";
  auto upload = store_->put_multipart(at("big"));
  ASSERT_TRUE(upload.ok());
  for (size_t off = 0; off < big.size(); off += 5 * 1024 * 1024) {
    ASSERT_TRUE((*upload)->put_part(Bytes::copy_of(std::string_view(big).substr(off, 5 * 1024 * 1024))).ok());
  }
  auto done = (*upload)->complete();
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  auto got = store_->get(at("big"));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->bytes.view() == big);
  EXPECT_EQ(got->meta.tag, *done);

  auto small = store_->put_multipart(at("small"));
  ASSERT_TRUE((*small)->put_part(Bytes::copy_of("abc")).ok());
  ASSERT_TRUE((*small)->put_part(Bytes::copy_of("def")).ok());
  ASSERT_TRUE((*small)->complete().ok());
  EXPECT_EQ(store_->get(at("small"))->bytes.view(), "abcdef");

  {
    auto dropped = store_->put_multipart(at("dropped"));
    ASSERT_TRUE((*dropped)->put_part(Bytes::copy_of(std::string_view(big).substr(0, 6 * 1024 * 1024))).ok());
  }  // destroyed before completion: no object
  EXPECT_EQ(store_->head(at("dropped")).error().kind, Kind::NotFound);
}

TEST_P(CloudStore, TextsShowNoCredentials) {
  for (const std::string& text : {store_->display(), store_->debug()}) {
    EXPECT_EQ(text.find("sig=abc"), std::string::npos) << text;
    EXPECT_EQ(text.find("static-token"), std::string::npos) << text;
    EXPECT_EQ(text.find("AWS_SECRET"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CloudStore, ::testing::Values("s3", "gs", "az"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zorbel
