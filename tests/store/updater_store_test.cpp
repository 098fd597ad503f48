// The store on disk: root and device folders, device search, listings,
// one-step writes and reading stored BIRD files.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/store/store_files.h"
#include "tests/support/temp_dir.h"
#include "updater/BirdFile.h"
#include "updater/store/UpdaterStore.h"

using testsupport::TempDir;

namespace {

// Keeps only the item names and sorts them, so the listing checks do not depend on the order in
// which the store returns its entries.
std::vector<std::string> Names(const std::vector<UpdaterStoreItem>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.name);
  std::sort(names.begin(), names.end());
  return names;
}

// ASSERT_EQ in a void helper returns from the helper only, not from the calling test, though the
// failure is still recorded.
void MakeDir(const std::string& path) { ASSERT_EQ(aErrNone, aDirectory_Ensure(path.c_str(), 0755)); }

}  // namespace

// The root lies three folders below the temporary folder, so the constructor is expected to create
// the missing parent folders as well.
TEST(UpdaterStore, FreshRootAndDevice) {
  TempDir dir;
  std::string root = dir / "home/.corvanta/updater";
  UpdaterStore store(root.c_str());
  EXPECT_TRUE(aDirectory_Exists(root.c_str()));
  EXPECT_EQ(root, store.BasePath());
  // The device name is the serial as eight upper-case hex digits, zero-padded, so 0x1A2B gives
  // "00001A2B".
  UpdaterStoreItem device = store.AddDevice(0x1A2Bu);
  EXPECT_EQ(root, device.basePath);
  EXPECT_EQ("00001A2B", device.name);
  EXPECT_EQ(STORE_ITEM_DIRECTORY, device.kind);
  EXPECT_TRUE(device.IsValid());
  // A new device folder holds only .settings, which carries exactly two keys: the creation time
  // and the update time.
  EXPECT_EQ(std::vector<std::string>{".settings"}, ListNames(root + "/00001A2B"));
  KeyValueStore settings((root + "/00001A2B/.settings").c_str());
  EXPECT_NE(nullptr, settings["CREATED_TIME"]);
  EXPECT_NE(nullptr, settings["UPDATED_TIME"]);
  EXPECT_EQ(2u, settings.Values().size());
  // Adding it again keeps the folder and its settings.
  device.settings.Add("LATEST_DOWNLOAD", "7.bird");
  device.settings.Save();
  // AddDevice also takes the name as text; on an existing folder it must load the saved settings
  // rather than reset them, as the LATEST_DOWNLOAD value written through the first item shows.
  UpdaterStoreItem again = store.AddDevice("00001A2B");
  EXPECT_STREQ("7.bird", again.settings["LATEST_DOWNLOAD"]);
}

// The root and each device path must be folders; when a plain file sits there the store throws
// runtime_error with the exact message checked here, rather than using or replacing the file.
TEST(UpdaterStore, RootOrDeviceThatIsAFileThrows) {
  TempDir dir;
  std::string file = dir / "plain";
  WriteText(file, "x");
  try {
    UpdaterStore store(file.c_str());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("UpdaterStore: " + file + " exists and is a file", e.what());
  }
  UpdaterStore store(dir.path().c_str());
  WriteText(dir / "0A1B2C3D", "x");
  try {
    store.AddDevice(0x0A1B2C3Du);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("UpdaterStore: " + (dir / "0A1B2C3D") + " exists and is a file", e.what());
  }
  // A file named like the device is not the device.
  EXPECT_FALSE(store.FindDevice(0x0A1B2C3Du, nullptr));
}

// "file/sub" cannot be created because its parent is a plain file; the message carries the aErr
// code, which is expected to be aErrPermission.
TEST(UpdaterStore, RootThatCannotBeCreatedThrows) {
  TempDir dir;
  WriteText(dir / "file", "x");
  std::string root = dir / "file/sub";
  try {
    UpdaterStore store(root.c_str());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("UpdaterStore: Could not create directory " + root + " error " + std::to_string(aErrPermission),
              e.what());
  }
}

// Each case builds a fresh root, and FindDevice(0x0A1B2C3D) must match only a folder named exactly
// "0A1B2C3D", never by prefix, suffix or letter case, nor by the serial text in the root path
// itself.
TEST(UpdaterStore, FindDeviceMatchesTheFolderNameExactly) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // device folders made under the root
    bool found;
  } cases[] = {
      {"exact folder", {"0A1B2C3D"}, true},
      {"neighbour with suffix only", {"0A1B2C3D-old"}, false},
      {"neighbour with prefix only", {"old-0A1B2C3D"}, false},
      {"lower-case folder", {"0a1b2c3d"}, false},
      {"neighbour and device", {"0A1B2C3D-old", "0A1B2C3D", "10A1B2C3D"}, true},
      {"empty store", {}, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The root's own path contains the serial text.
    std::string root = dir / "0A1B2C3D/updater";
    UpdaterStore store(root.c_str());
    for (const auto& f : c.folders) MakeDir(root + "/" + f);
    // The item starts default-constructed; on a miss it must stay invalid with kind
    // STORE_ITEM_NONE, so FindDevice must not fill it in part.
    UpdaterStoreItem item;
    EXPECT_EQ(c.found, store.FindDevice(0x0A1B2C3Du, &item)) << c.name;
    if (c.found) {
      EXPECT_EQ(root, item.basePath) << c.name;
      EXPECT_EQ("0A1B2C3D", item.name) << c.name;
      EXPECT_EQ(STORE_ITEM_DIRECTORY, item.kind) << c.name;
    } else {
      EXPECT_FALSE(item.IsValid()) << c.name;
      EXPECT_EQ(STORE_ITEM_NONE, item.kind) << c.name;
    }
  }
}

// Settings in an existing device folder are read when the device is found, so "1234.bird" comes
// back as that string and, through GetInt, as 1234.
TEST(UpdaterStore, FindDeviceLoadsSettings) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  MakeDir(dir / "0A1B2C3D");
  WriteText(dir / "0A1B2C3D/.settings", "LATEST_DOWNLOAD=1234.bird\n");
  UpdaterStoreItem item;
  ASSERT_TRUE(store.FindDevice("0A1B2C3D", &item));
  EXPECT_STREQ("1234.bird", item.settings["LATEST_DOWNLOAD"]);
  EXPECT_EQ(1234, item.settings.GetInt("LATEST_DOWNLOAD", 0));
}

// FindLocalBuilds lists the files of the device folder except those starting with a dot, so
// .settings and .hidden are left out, and it takes nothing from neighbouring folders such as
// "0A1B2C3D-old".
TEST(UpdaterStore, LocalBuildListing) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x0A1B2C3Du);
  WriteText(dir / "0A1B2C3D/100.bird", "x");
  WriteText(dir / "0A1B2C3D/notes.txt", "x");
  WriteText(dir / "0A1B2C3D/.hidden", "x");
  MakeDir(dir / "0A1B2C3D-old");
  WriteText(dir / "0A1B2C3D-old/999.bird", "x");
  std::vector<UpdaterStoreItem> items;
  items.emplace_back();  // the vector is appended to, not cleared
  EXPECT_TRUE(store.FindLocalBuilds(0x0A1B2C3Du, items));
  // The placeholder plus 100.bird and notes.txt makes three entries; the placeholder is erased
  // before the names are compared.
  ASSERT_EQ(3u, items.size());
  items.erase(items.begin());
  EXPECT_EQ((std::vector<std::string>{"100.bird", "notes.txt"}), Names(items));
  for (const auto& item : items) {
    EXPECT_EQ(STORE_ITEM_FILE, item.kind);
    EXPECT_EQ(dir / "0A1B2C3D", item.basePath);
  }
  std::vector<UpdaterStoreItem> none;
  // A serial with no folder is not an error: the call returns true and leaves the list empty.
  EXPECT_TRUE(store.FindLocalBuilds(0x11111111u, none));
  EXPECT_TRUE(none.empty());
}

// FileExists compares the whole name, so partial names, an empty name and null all give false;
// unlike in the listing, .settings counts here.
TEST(UpdaterStoreItem, FileExistsByExactName) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x0A1B2C3Du);
  WriteText(dir / "0A1B2C3D/1234.bird", "x");
  EXPECT_TRUE(device.FileExists("1234.bird"));
  EXPECT_TRUE(device.FileExists(".settings"));
  EXPECT_FALSE(device.FileExists("234.bird"));
  EXPECT_FALSE(device.FileExists("1234"));
  EXPECT_FALSE(device.FileExists(""));
  EXPECT_FALSE(device.FileExists(nullptr));
}

// WriteFile stores the bytes unchanged, the zero byte included; a null buffer or an unset item
// gives aErrNotFound, an empty name or one with a path part gives aErrParam, and no rejected call
// leaves a file behind.
TEST(UpdaterStoreItem, WriteFile) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x0A1B2C3Du);
  const unsigned char data[] = {'b', 'i', 'r', 'd', 0, 1};
  EXPECT_EQ(aErrNone, device.WriteFile("5.bird", data, sizeof data));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), sizeof data), ReadText(dir / "0A1B2C3D/5.bird"));
  EXPECT_EQ(aErrNotFound, device.WriteFile("6.bird", nullptr, 4));
  EXPECT_EQ(aErrParam, device.WriteFile("../escape.bird", data, sizeof data));
  EXPECT_EQ(aErrParam, device.WriteFile("", data, sizeof data));
  EXPECT_EQ((std::vector<std::string>{".settings", "5.bird"}), ListNames(dir / "0A1B2C3D"));
  UpdaterStoreItem unset;
  EXPECT_EQ(aErrNotFound, unset.WriteFile("5.bird", data, sizeof data));
}

// The second write is 50000 bytes under an 8192-byte limit, so it fails with EFBIG; aErrWrite is
// expected, along with the earlier 100 bytes kept intact and no extra file left in the folder.
TEST(UpdaterStoreItem, FailedWriteKeepsStoredBuild) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x0A1B2C3Du);
  std::string old(100, 'o');
  ASSERT_EQ(aErrNone, device.WriteFile("5.bird", reinterpret_cast<const unsigned char*>(old.data()), old.size()));
  std::string big(50000, 'n');
  {
    // The limit sits in its own block, so it is lifted before the checks below read and list the
    // files.
    FileSizeLimit limit(8192);
    EXPECT_EQ(aErrWrite,
              device.WriteFile("5.bird", reinterpret_cast<const unsigned char*>(big.data()), big.size()));
  }
  EXPECT_EQ(old, ReadText(dir / "0A1B2C3D/5.bird"));
  EXPECT_EQ((std::vector<std::string>{".settings", "5.bird"}), ListNames(dir / "0A1B2C3D"));
}

// A bad header or a missing file must be reported as "Invalid bird" with the full path, and a
// payload that does not inflate as "Failed to load bird data".
TEST(UpdaterStoreItem, ReadBirdFileErrors) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x0A1B2C3Du);
  WriteText(dir / "0A1B2C3D/1.bird", "nope, not a bird file");
  // Valid header, payload that is not a zlib stream.
  WriteText(dir / "0A1B2C3D/2.bird", std::string("bird\x01\x01", 6) + "garbage payload");
  struct Case {
    const char* file;
    std::string message;
  } cases[] = {
      {"1.bird", "Invalid bird " + (dir / "0A1B2C3D/1.bird")},
      {"2.bird", "Failed to load bird data"},
      {"missing.bird", "Invalid bird " + (dir / "0A1B2C3D/missing.bird")},
  };
  for (const Case& c : cases) {
    try {
      device.ReadBirdFile(c.file);
      ADD_FAILURE() << "no exception for " << c.file;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.message, e.what()) << c.file;
    }
  }
}
