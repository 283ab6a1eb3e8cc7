// The privacy check reads the directory's owner and access list.
#include "platform/private_directory.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace tandrel::platform {
namespace {

using testing::TempDir;

// Adds an entry to dir's access list that lets everyone write into it.
void let_everyone_write(const std::filesystem::path& dir) {
  PACL old_list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &old_list, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPLICIT_ACCESSW grant{};
  wchar_t everyone[] = L"EVERYONE";
  ::BuildExplicitAccessWithNameW(&grant, everyone, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, GRANT_ACCESS,
                                 NO_INHERITANCE);
  PACL new_list = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(1, &grant, old_list, &new_list), static_cast<DWORD>(ERROR_SUCCESS));
  const DWORD set = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(dir.c_str()), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION, nullptr, nullptr, new_list, nullptr);
  ::LocalFree(new_list);
  ::LocalFree(descriptor);
  ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(PrivateDirectory, NewDirectoryIsPrivateAndOneOthersCanWriteIsNot) {
  TempDir temp;
  const std::filesystem::path dir = temp.path() / "home" / "pulses";
  ASSERT_TRUE(create_directories(dir, true).has_value());

  const auto fresh = find_not_private(dir);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().description();
  EXPECT_FALSE(fresh->has_value()) << (*fresh)->reason;

  const auto missing = find_not_private(temp.path() / "absent");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  let_everyone_write(dir);
  const auto shared = find_not_private(dir);
  ASSERT_TRUE(shared.has_value()) << shared.error().description();
  ASSERT_TRUE(shared->has_value());
  EXPECT_EQ((*shared)->kind, NotPrivate::Kind::writable_by_others);
  EXPECT_NE((*shared)->reason.find("writable by"), std::string::npos) << (*shared)->reason;
  EXPECT_EQ((*shared)->repair_command.rfind("icacls \"", 0), 0u) << (*shared)->repair_command;
}

}  // namespace
}  // namespace tandrel::platform
