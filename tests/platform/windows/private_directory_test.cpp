// The privacy check reads the directory's owner and access list.
#include "platform/private_directory.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/windows/access_rules.h"
#include "support/temp_dir.h"

namespace tandrel::platform {
namespace {

using testing::TempDir;

// Adds an entry to dir's access list that lets everyone write into it.
void let_everyone_write(const std::filesystem::path& dir) {
  // Points into the descriptor's memory, so it is never freed on its own and must not be used once
  // the descriptor is gone.
  PACL old_list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &old_list, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPLICIT_ACCESSW grant{};
  // A writable array, because the call takes a non-const string. The grant keeps only a pointer to
  // it, so it has to live until SetEntriesInAclW has run.
  wchar_t everyone[] = L"EVERYONE";
  ::BuildExplicitAccessWithNameW(&grant, everyone, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, GRANT_ACCESS,
                                 NO_INHERITANCE);
  PACL new_list = nullptr;
  // Merges the grant into the existing entries, so the access the directory already gave is kept
  // and Everyone's write is the only addition.
  ASSERT_EQ(::SetEntriesInAclW(1, &grant, old_list, &new_list), static_cast<DWORD>(ERROR_SUCCESS));
  // The result is held back and asserted after both frees, because a failing ASSERT returns at
  // once and would leak them.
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

  // The result has two layers: the outer one is empty when the check itself failed, the inner one
  // when the check found nothing wrong.
  const auto fresh = find_not_private(dir);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().description();
  EXPECT_FALSE(fresh->has_value()) << (*fresh)->reason;

  // A directory that does not exist is neither an error nor a finding.
  const auto missing = find_not_private(temp.path() / "absent");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // Changes the directory that just passed, so the added entry alone accounts for the different
  // answer.
  let_everyone_write(dir);
  const auto shared = find_not_private(dir);
  ASSERT_TRUE(shared.has_value()) << shared.error().description();
  ASSERT_TRUE(shared->has_value());
  EXPECT_EQ((*shared)->kind, NotPrivate::Kind::writable_by_others);
  EXPECT_NE((*shared)->reason.find("writable by"), std::string::npos) << (*shared)->reason;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ((*shared)->repair_command.rfind("icacls \"", 0), 0u) << (*shared)->repair_command;
}


// Our user's SID as text ("S-1-5-21-...").
std::wstring own_sid_text() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  // The first call passes no buffer and is expected to fail; it only reports the size needed. The
  // second call fills the buffer.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  // The SID pointer in TOKEN_USER refers to memory inside the buffer, so the buffer must outlive
  // this conversion. The text is allocated by the system and is copied before it is freed.
  EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// Lets unique_ptr own memory that the system hands out for LocalFree. The pointee is void because
// PSECURITY_DESCRIPTOR is an untyped pointer.
struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
using Descriptor = std::unique_ptr<void, LocalFreer>;

// Builds a descriptor in memory from its text form, so owners and access lists can be tested
// without changing a real directory. Text that does not parse fails the test and is shown in the
// message.
Descriptor descriptor_of(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                    nullptr))
      << std::string(sddl.begin(), sddl.end());
  return Descriptor(descriptor);
}

// The SID returned lies inside the descriptor and is valid only while that lives.
PSID owner_of(const Descriptor& descriptor) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ::GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted);
  return owner;
}

// The owner and access list as an elevated or a normal run of the same user
// finds them. Profile folders give the user, SYSTEM and Administrators full
// control; a folder that an elevated run made belongs to Administrators.
TEST(PrivateDirectory, OwnersAndAccessListsThatCountAsPrivate) {
  using Kind = NotPrivate::Kind;
  const std::wstring me = own_sid_text();
  // Each entry allows (A) full access (FA) and is inherited by files and subfolders (OICI): for
  // SYSTEM (SY), for Administrators (BA) and for this user.
  const std::wstring profile = L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me + L")";
  const std::wstring stranger = L"S-1-5-21-1-2-3-1001";
  struct Case {
    const char* name;
    std::wstring sddl;
    bool elevated;  // the token's default owner is Administrators
    // Empty when the directory should count as private.
    std::optional<Kind> fault;
  };
  // Owner and list vary around the profile entries. WD is Everyone, BU is Users and OW is whoever
  // owns the object. IO marks an entry as inherit-only: it applies to children and not to the
  // directory itself, so that Everyone entry is no fault.
  const Case cases[] = {
      {"ours", L"O:" + me + profile, false, std::nullopt},
      {"made by an elevated run, used by a normal one", L"O:BA" + profile, false, std::nullopt},
      {"made by an elevated run, used by one", L"O:BA" + profile, true, std::nullopt},
      {"owned by SYSTEM", L"O:SY" + profile, false, std::nullopt},
      {"owned by another user", L"O:" + stranger + profile, false, Kind::other_owner},
      {"owned by Everyone", L"O:WD" + profile, false, Kind::other_owner},
      {"Administrators' and Everyone may write", L"O:BA" + profile + L"(A;;FW;;;WD)", false, Kind::writable_by_others},
      {"another user may change it", L"O:" + me + profile + L"(A;;FA;;;" + stranger + L")", false,
       Kind::writable_by_others},
      {"Users may read", L"O:BA" + profile + L"(A;;FR;;;BU)", false, std::nullopt},
      {"Everyone only handed down to children", L"O:BA" + profile + L"(A;OICIIO;FA;;;WD)", false, std::nullopt},
      {"the owner's rights", L"O:BA" + profile + L"(A;;FA;;;OW)", false, std::nullopt},
      {"no access list at all", L"O:BA", false, Kind::writable_by_others},
  };
  // These two serve only as sources of owner SIDs. They stay alive across the loop because
  // owner_of returns pointers into them.
  const Descriptor me_descriptor = descriptor_of(L"O:" + me);
  const Descriptor administrators = descriptor_of(L"O:BA");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Descriptor descriptor = descriptor_of(c.sddl);
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted));
    // The last two arguments are the user and the token's default owner, which differ only in an
    // elevated case. A missing list is passed as null; Windows treats that as access for everyone,
    // hence the writable_by_others expected for it.
    const auto fault = access_rules::judge("C:\\home", owner_of(descriptor), present ? dacl : nullptr,
                                           owner_of(me_descriptor),
                                           owner_of(c.elevated ? administrators : me_descriptor));
    EXPECT_EQ(fault ? std::optional(fault->kind) : std::nullopt, c.fault) << (fault ? fault->reason : "");
  }
}

}  // namespace
}  // namespace tandrel::platform
