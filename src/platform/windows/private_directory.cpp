/*
 * Looks for a reason why a directory is not private: a foreign owner, a missing access list, or a
 * granting entry that gives someone else a changing right. find_not_private reads the owner, the
 * list and the SIDs of our own token, then hands them to judge, which tests the owner first
 * because a later exemption relies on it. An empty result means no reason was found. The SIDs and
 * the list are pointers into buffers that find_not_private holds until judge has returned.
 */
#include "platform/private_directory.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/windows/access_rules.h"
#include "platform/windows/win32.h"

namespace tandrel::platform {
namespace {

// Rights that let a holder change what the directory holds or who may use it.
constexpr ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                        FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                        GENERIC_ALL;

struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// The SID of a token entry (TokenUser or TokenOwner) of our own process.
std::vector<unsigned char> own_token_entry(TOKEN_INFORMATION_CLASS entry) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const UniqueHandle token = win32::own_handle(raw);
  // The first call is expected to fail and only reports the size needed.
  DWORD size = 0;
  ::GetTokenInformation(raw, entry, nullptr, 0, &size);
  // The buffer holds both the struct and the SID its pointer refers to. It may be moved, but a
  // copy's pointer would still lead into the first buffer.
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(raw, entry, buffer.data(), size, &size)) return {};
  return buffer;
}

PSID user_sid(const std::vector<unsigned char>& token_user) {
  return token_user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(token_user.data())->User.Sid;
}
PSID owner_sid(const std::vector<unsigned char>& token_owner) {
  return token_owner.empty() ? nullptr : reinterpret_cast<const TOKEN_OWNER*>(token_owner.data())->Owner;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

// "DOMAIN\name" when the account can be looked up, else the SID's text.
std::string account_name(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    // On success domain_size holds the length without the terminator, no longer the capacity, so 0
    // means there is no domain to put in front.
    return domain_size == 0 ? win32::narrow(name) : win32::narrow(domain) + "\\" + win32::narrow(name);
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  const std::unique_ptr<wchar_t, LocalFreer> owned(text);
  return win32::narrow(text);
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  const std::unique_ptr<wchar_t, LocalFreer> owned(text);
  return win32::narrow(text);
}

// Whether a granting entry of the list lets someone other than us, SYSTEM or
// the administrators change the directory; the first such account.
std::optional<PSID> other_writer(PACL dacl, PSID me) {
  ACL_SIZE_INFORMATION info{};
  if (!::GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return std::nullopt;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Entries only handed down to children do not apply to the directory.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    // One shared bit is enough. Read access (0x120089) shares none and is skipped; the usual
    // modify mask (0x1301BF) leaves 0x10116 and counts.
    if ((allowed->Mask & kChangingRights) == 0) continue;
    // The SID lies inside the entry itself, so the returned pointer is good only as long as the
    // list is.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (me != nullptr && ::EqualSid(sid, me)) continue;
    if (is_well_known(sid, WinLocalSystemSid) || is_well_known(sid, WinBuiltinAdministratorsSid)) continue;
    // "The owner" (OWNER RIGHTS) is us, SYSTEM or the administrators once
    // the owner check has passed.
    if (is_well_known(sid, WinCreatorOwnerRightsSid)) continue;
    return sid;
  }
  return std::nullopt;
}

// The path quoted for cmd.exe and PowerShell alike.
std::string quoted(const std::filesystem::path& dir) { return "\"" + win32::text_of(dir) + "\""; }

}  // namespace

Result<std::optional<NotPrivate>> find_not_private(const std::filesystem::path& dir) {
  // A directory that does not exist yet gives nothing to object to. Other failures are returned as
  // errors, so that they do not read as "private".
  if (::GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return std::unexpected(os_error(static_cast<int>(error), "examine " + win32::text_of(dir)));
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status =
      ::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor);
  // The call returns its error code directly, so GetLastError is not consulted.
  if (status != ERROR_SUCCESS) {
    return std::unexpected(os_error(static_cast<int>(status), "read the access rules of " + win32::text_of(dir)));
  }
  // owner and dacl point into the descriptor, so this one free covers them too and must not happen
  // before judge is done.
  const std::unique_ptr<void, LocalFreer> owned_descriptor(descriptor);

  const std::vector<unsigned char> token_user = own_token_entry(TokenUser);
  // New objects get the token's default owner, which can differ from its user, for instance the
  // administrators group in an elevated process. If it cannot be read, judge goes on without it.
  const std::vector<unsigned char> token_owner = own_token_entry(TokenOwner);
  PSID me = user_sid(token_user);
  if (me == nullptr) return std::unexpected(last_os_error("read the user of this process"));
  return access_rules::judge(dir, owner, dacl, me, owner_sid(token_owner));
}

namespace access_rules {

std::optional<NotPrivate> judge(const std::filesystem::path& dir, PSID owner, PACL dacl, PSID me, PSID default_owner) {
  const bool ours = owner != nullptr &&
                    (::EqualSid(owner, me) || (default_owner != nullptr && ::EqualSid(owner, default_owner)) ||
                     is_well_known(owner, WinBuiltinAdministratorsSid) || is_well_known(owner, WinLocalSystemSid));
  if (!ours) {
    // The last field, the command to run, stays empty for a foreign owner.
    return NotPrivate{NotPrivate::Kind::other_owner,
                      "owned by " + (owner ? account_name(owner) : std::string("nobody")) + ", not you (" +
                          account_name(me) + ")",
                      {}};
  }
  // No list at all grants everyone every right.
  if (dacl == nullptr) {
    // For C:\data the command reads icacls "C:\data" /inheritance:r /grant:r *S-1-5-...:(OI)(CI)F.
    // The star marks a SID in place of a name, and (OI)(CI) hands full control on to files and
    // subdirectories.
    return NotPrivate{NotPrivate::Kind::writable_by_others, "writable by everyone (it has no access list)",
                      "icacls " + quoted(dir) + " /inheritance:r /grant:r *" + sid_text(me) + ":(OI)(CI)F"};
  }
  if (const auto writer = other_writer(dacl, me)) {
    return NotPrivate{NotPrivate::Kind::writable_by_others, "writable by " + account_name(*writer),
                      "icacls " + quoted(dir) + " /inheritance:r /grant:r *" + sid_text(me) + ":(OI)(CI)F"};
  }
  return std::nullopt;
}

}  // namespace access_rules

}  // namespace tandrel::platform
