// The modes of the data folder and of the store's files.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

namespace zeq::service::testing {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
  return info.st_mode & 07777;
}

// A common umask, whatever the test was started with, so that files created
// with the default mode would show it.
class UsualUmask {
 public:
  UsualUmask() : saved_(::umask(022)) {}
  ~UsualUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Runs a service on the folder long enough to write, and checks every file it
// left there while running.
void expect_private_store(const std::filesystem::path& dir) {
  FakeClock clock;
  RunningService service(test_config(dir, clock));
  ApiClient api(service.port());
  api.sign_up_and_in("modes@example.com", "modes");

  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
  }
  // The write-ahead log and its index exist while the service runs.
  for (const char* name : {"service.db", "service.db-wal", "service.db-shm"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
}

TEST(DataFolder, AnExistingFolderKeepsItsModeAndTheStoreIsPrivate) {
  const UsualUmask umask_for_this_test;
  TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  expect_private_store(shared.path());
  EXPECT_EQ(mode_of(shared.path()), 01777u);  // sticky bit included
}

TEST(DataFolder, AMissingFolderIsCreatedForTheOwnerOnly) {
  const UsualUmask umask_for_this_test;
  TempDir root;
  const auto dir = root.path() / "parent" / "data";
  expect_private_store(dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(root.path() / "parent"), 0755u);  // parents as the umask makes them
}

}  // namespace
}  // namespace zeq::service::testing
